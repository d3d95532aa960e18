// Requests per second a real tovra-relay on loopback answers for the three
// requests every client makes most: the login, an inbox page and a blob fetch.
// Each runs on one connection and on four at once (one client per thread, each
// keeping its connection alive), through the client library's own transport.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/secure.h"
#include "bench/fixtures.h"
#include "core/client.h"
#include "tests/relay_harness.h"

namespace {

using cx1::crypto::PrivateKey;

constexpr int kSeedMails = 200;
constexpr std::int64_t kPage = 50;
constexpr std::size_t kBlobBytes = 64u << 10;

core::Config configFor(const std::string& url, const std::string& name) {
  core::Config c;
  c.Relay = url;
  c.Name = name;
  return c;
}

base::Context bg() { return base::Context::background(); }

struct World {
  testrelay::Relay relay;
  PrivateKey inboxKey = PrivateKey::Generate();
  PrivateKey senderKey = PrivateKey::Generate();
  std::string blobSha;

  World() {
    relay.addAccount("bench", base::hexEncode(cx1::crypto::PublicBytes(inboxKey)), 1000000, 0);
    relay.addAccount("sender", base::hexEncode(cx1::crypto::PublicBytes(senderKey)), 1000000, 0);
    benchfx::seedInbox(relay.url(), "sender", senderKey, "bench", inboxKey, kSeedMails);
    core::Client c(configFor(relay.url(), "bench"), inboxKey);
    if (!c.Auth(bg())) throw std::runtime_error("login failed");
    base::Bytes data(kBlobBytes);
    base::randomBytes(data.data(), data.size());
    auto sha = c.UploadBlob(bg(), data);
    if (!sha) throw std::runtime_error("blob upload failed: " + sha.error().message());
    blobSha = *sha;
  }
};

World& world() {
  static World w;
  return w;
}

// One client per benchmark thread, logged in before the timing starts.
std::unique_ptr<core::Client> loggedIn(benchmark::State& state) {
  auto& w = world();
  auto c = std::make_unique<core::Client>(configFor(w.relay.url(), "bench"), w.inboxKey);
  if (auto s = c->Auth(bg()); !s) state.SkipWithError(s.error().message().c_str());
  return c;
}

void BM_RelayLogin(benchmark::State& state) {
  auto c = loggedIn(state);
  for (auto _ : state) {
    if (auto s = c->Auth(bg()); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayLogin)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

void BM_RelayInboxPage(benchmark::State& state) {
  auto c = loggedIn(state);
  std::size_t got = 0;
  for (auto _ : state) {
    auto page = c->Inbox(bg(), 0, kPage);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    got = page->Messages.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["mails"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RelayInboxPage)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

void BM_RelayBlobFetch(benchmark::State& state) {
  auto c = loggedIn(state);
  const std::string sha = world().blobSha;
  for (auto _ : state) {
    auto b = c->Blob(bg(), sha);
    if (!b || b->size() != kBlobBytes) {
      state.SkipWithError(b ? "short blob" : b.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlobBytes));
}
BENCHMARK(BM_RelayBlobFetch)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
