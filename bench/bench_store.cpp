// What keeping the account on disk costs: the first poll of 1000 inbox entries
// against a real tovra-relay on loopback with and without the local mail store,
// a start that shows those 1000 mails from the store alone, and writing the
// local copy of the state document (small, and 10,000 contacts + 10,000 files).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/fixtures.h"
#include "core/client.h"
#include "core/mailstore.h"
#include "core/sync.h"
#include "tests/relay_harness.h"

namespace {

using cx1::crypto::PrivateKey;
namespace fs = std::filesystem;

constexpr int kSeedMails = 1000;

base::Context bg() { return base::Context::background(); }

core::Config configFor(const std::string& url, const std::string& name) {
  core::Config c;
  c.Relay = url;
  c.Name = name;
  return c;
}

struct World {
  testrelay::Relay relay;
  PrivateKey inboxKey = PrivateKey::Generate();
  PrivateKey senderKey = PrivateKey::Generate();
  testrelay::TempDir dir;

  World() {
    relay.addAccount("bench", base::hexEncode(cx1::crypto::PublicBytes(inboxKey)), 1000000, 0);
    relay.addAccount("sender", base::hexEncode(cx1::crypto::PublicBytes(senderKey)), 1000000, 0);
    benchfx::seedInbox(relay.url(), "sender", senderKey, "bench", inboxKey, kSeedMails);
    core::Client c(configFor(relay.url(), "bench"), inboxKey);
    auto sealed = core::SealDoc(inboxKey, benchfx::bigDoc(1, 500));
    if (!sealed || !c.PushState(bg(), 0, *sealed)) throw std::runtime_error("state push failed");
  }
  std::string storePath(const std::string& name) const { return dir.path() + "/" + name + ".mail.sqlite"; }
};

World& world() {
  static World w;
  return w;
}

void removeStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

// The first poll as at start-up, with (range 1) or without (0) a store that
// keeps every entry it fetches.
void BM_FirstPoll(benchmark::State& state) {
  auto& w = world();
  const bool withStore = state.range(0) == 1;
  const std::string path = w.storePath("poll");
  std::size_t fresh = 0;
  for (auto _ : state) {
    state.PauseTiming();
    removeStore(path);
    state.ResumeTiming();
    core::Client c(configFor(w.relay.url(), "bench"), w.inboxKey);
    core::SyncState st;
    if (withStore) {
      auto s = core::MailStore::Open(path, core::MailStoreOwner(w.inboxKey));
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        break;
      }
      st.store = std::move(*s);
    }
    auto r = core::pollOnce(bg(), c, w.inboxKey, st);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    fresh = r->fresh.size();
  }
  state.counters["mails"] = static_cast<double>(fresh);
}
BENCHMARK(BM_FirstPoll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A start without the relay: open the store and decode its 1000 entries.
void BM_StartFromStore(benchmark::State& state) {
  auto& w = world();
  const std::string path = w.storePath("start");
  {
    removeStore(path);
    core::Client c(configFor(w.relay.url(), "bench"), w.inboxKey);
    core::SyncState st;
    st.store = *core::MailStore::Open(path, core::MailStoreOwner(w.inboxKey));
    if (!core::pollOnce(bg(), c, w.inboxKey, st)) {
      state.SkipWithError("seeding poll failed");
      return;
    }
  }
  std::size_t shown = 0;
  for (auto _ : state) {
    core::SyncState st;
    auto s = core::MailStore::Open(path, core::MailStoreOwner(w.inboxKey));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    st.store = std::move(*s);
    auto mails = core::loadStoredMails(st, w.inboxKey);
    if (!mails) {
      state.SkipWithError(mails.error().message().c_str());
      break;
    }
    shown = mails->size();
  }
  state.counters["mails"] = static_cast<double>(shown);
  state.counters["file_kB"] = static_cast<double>(fs::file_size(path)) / 1024.0;
}
BENCHMARK(BM_StartFromStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Every local change seals and writes the whole document (temporary file, fsync,
// rename): range 0 is the number of contacts and of drive files.
void BM_SaveLocalCopy(benchmark::State& state) {
  const auto key = PrivateKey::Generate();
  testrelay::TempDir dir;
  core::SyncState st;
  st.doc = benchfx::bigDoc(1, static_cast<int>(state.range(0)));
  st.localPath = dir.path() + "/state/bench.state";
  for (auto _ : state) {
    auto s = core::saveLocalCopy(st, key);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  state.counters["file_kB"] = static_cast<double>(fs::file_size(st.localPath)) / 1024.0;
}
BENCHMARK(BM_SaveLocalCopy)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
