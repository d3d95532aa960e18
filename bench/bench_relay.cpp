// The client against a real tovra-relay on loopback: the first poll of 1000
// inbox entries, sending a mail with a 10 MiB attachment, and a 64 MiB drive
// upload and download. Peak memory of each transfer is measured in a child
// process of its own (this program, started with --peak), so one figure does not
// pollute another.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/secure.h"
#include "bench/fixtures.h"
#include "core/client.h"
#include "core/drive.h"
#include "core/send.h"
#include "core/sync.h"
#include "tests/relay_harness.h"

extern char** environ;

namespace {

using cx1::crypto::PrivateKey;
using Clock = std::chrono::steady_clock;

constexpr int kSeedMails = 1000;
constexpr std::size_t kAttachment = 10u << 20;
constexpr std::size_t kDriveFile = 64u << 20;

core::Config configFor(const std::string& url, const std::string& name) {
  core::Config c;
  c.Relay = url;
  c.Name = name;
  return c;
}

base::Context bg() { return base::Context::background(); }

// ---- peak memory, measured in a child ----

std::int64_t statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

// Peak resident memory from here on: resets the high-water mark ("5" into
// clear_refs) and returns the resident size now.
std::int64_t startPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKB("VmRSS:");
}

base::Bytes randomData(std::size_t n) {
  base::Bytes b(n);
  base::randomBytes(b.data(), b.size());
  return b;
}

// tovra_bench_relay --peak OP URL ACCOUNT KEYHEX: one transfer, then one line
// "<peak bytes above the resident size before the file existed> <seconds>".
int peakChild(const std::string& op, const std::string& url, const std::string& account, const std::string& keyHex) {
  auto key = PrivateKey::FromBytes(*base::hexDecode(keyHex));
  if (!key) return 2;
  core::Client client(configFor(url, account), *key);
  if (!client.Auth(bg())) return 3;
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
  std::string id;
  if (op == "download") {
    // The file goes up first; its buffers are gone before the measurement starts.
    auto up = core::UploadFile(bg(), client, *key, doc, mu, randomData(kDriveFile), "peak.bin", "", "");
    if (!up) return 4;
    id = up->ID;
  }
  std::int64_t base = startPeak();
  auto t0 = Clock::now();
  bool ok = false;
  {
    if (op == "send") {
      core::ComposeOpts o;
      o.To = account;
      o.Subject = "Anhang";
      o.Body = "10 MiB";
      o.Attachments.push_back({"anhang.bin", randomData(kAttachment)});
      ok = core::ComposeAndSend(bg(), client, *key, o).has_value();
    } else if (op == "upload") {
      ok = core::UploadFile(bg(), client, *key, doc, mu, randomData(kDriveFile), "peak.bin", "", "").has_value();
    } else if (op == "download") {
      ok = core::DownloadFile(bg(), client, *key, doc, mu, id).has_value();
    }
  }
  // The drive quota holds one such file at a time.
  for (const auto& f : doc.LiveFiles()) (void)core::DeleteFile(bg(), client, doc, mu, f.ID);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::int64_t peak = statusKB("VmHWM:");
  if (!ok) return 5;
  std::printf("%lld %.6f\n", static_cast<long long>((peak - base) * 1024), secs);
  return 0;
}

// ---- the relay and its accounts, set up once ----

struct World {
  testrelay::Relay relay;
  PrivateKey inboxKey = PrivateKey::Generate();   // "bench": 1000 mails in its inbox
  PrivateKey senderKey = PrivateKey::Generate();  // "sender": sends them, and the transfers
  double seedSeconds = 0;

  World() {
    relay.addAccount("bench", base::hexEncode(cx1::crypto::PublicBytes(inboxKey)), 1000000, 0);
    relay.addAccount("sender", base::hexEncode(cx1::crypto::PublicBytes(senderKey)), 1000000, 0);
    auto t0 = Clock::now();
    benchfx::seedInbox(relay.url(), "sender", senderKey, "bench", inboxKey, kSeedMails);
    // A state document of a typical account, so the poll has something to merge.
    core::Client c(configFor(relay.url(), "bench"), inboxKey);
    auto sealed = core::SealDoc(inboxKey, benchfx::bigDoc(1, 500));
    if (!sealed || !c.PushState(bg(), 0, *sealed)) throw std::runtime_error("state push failed");
    seedSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_FirstPoll(benchmark::State& state) {
  auto& w = world();
  std::size_t fresh = 0;
  for (auto _ : state) {
    // A client and sync state as at start-up: login, the first page of 1000,
    // decoding, the state merge and the balance.
    core::Client c(configFor(w.relay.url(), "bench"), w.inboxKey);
    core::SyncState st;
    auto r = core::pollOnce(bg(), c, w.inboxKey, st);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    fresh = r->fresh.size();
  }
  state.counters["mails"] = static_cast<double>(fresh);
  state.counters["seed_s"] = w.seedSeconds;
}
BENCHMARK(BM_FirstPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Runs this program with --peak in a child and reads its line.
std::pair<double, double> peakOf(const std::string& op, const std::string& account, const PrivateKey& key) {
  std::string url = world().relay.url(), keyHex = base::hexEncode(key.Bytes());
  std::string out = world().relay.dir() + "/peak-" + op + ".txt";
  std::string cmd = "'" + std::string(program_invocation_name) + "' --peak " + op + " " + url + " " + account + " " +
                    keyHex + " > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("peak child failed: " + op);
  std::ifstream in(out);
  double peak = 0, secs = 0;
  in >> peak >> secs;
  return {peak, secs};
}

void BM_SendAttachment(benchmark::State& state) {
  auto& w = world();
  core::Client c(configFor(w.relay.url(), "sender"), w.senderKey);
  const base::Bytes data = randomData(kAttachment);
  for (auto _ : state) {
    core::ComposeOpts o;
    o.To = "sender";
    o.Subject = "Anhang";
    o.Body = "10 MiB";
    o.Attachments.push_back({"anhang.bin", data});  // the copy stands for reading the file
    auto r = core::ComposeAndSend(bg(), c, w.senderKey, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachment));
  auto [peak, _] = peakOf("send", "sender", w.senderKey);
  state.counters["peak_bytes"] = peak;
  state.counters["file_bytes"] = static_cast<double>(kAttachment);
}
BENCHMARK(BM_SendAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A drive account of its own per run: four 64 MiB files stay below the 100 MiB
// quota only if each is deleted again, which happens outside the timing.
void BM_DriveUpload(benchmark::State& state) {
  auto& w = world();
  core::Client c(configFor(w.relay.url(), "sender"), w.senderKey);
  // A blob upload does not log in by itself (the app has always polled before).
  if (!c.Auth(bg())) state.SkipWithError("login failed");
  const base::Bytes data = randomData(kDriveFile);
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
  for (auto _ : state) {
    auto e = core::UploadFile(bg(), c, w.senderKey, doc, mu, data, "gross.bin", "", "");
    if (!e) {
      state.SkipWithError(e.error().message().c_str());
      break;
    }
    state.PauseTiming();
    if (auto st = core::DeleteFile(bg(), c, doc, mu, e->ID); !st) state.SkipWithError(st.error().message().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDriveFile));
  auto [peak, _] = peakOf("upload", "sender", w.senderKey);
  state.counters["peak_bytes"] = peak;
  state.counters["file_bytes"] = static_cast<double>(kDriveFile);
}
BENCHMARK(BM_DriveUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DriveDownload(benchmark::State& state) {
  auto& w = world();
  core::Client c(configFor(w.relay.url(), "sender"), w.senderKey);
  if (!c.Auth(bg())) state.SkipWithError("login failed");
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
  auto e = core::UploadFile(bg(), c, w.senderKey, doc, mu, randomData(kDriveFile), "gross.bin", "", "");
  if (!e) {
    state.SkipWithError(e.error().message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    auto d = core::DownloadFile(bg(), c, w.senderKey, doc, mu, e->ID);
    if (!d || d->size() != kDriveFile) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDriveFile));
  (void)core::DeleteFile(bg(), c, doc, mu, e->ID);
  auto [peak, _] = peakOf("download", "sender", w.senderKey);
  state.counters["peak_bytes"] = peak;
  state.counters["file_bytes"] = static_cast<double>(kDriveFile);
}
BENCHMARK(BM_DriveDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--peak") return peakChild(argv[2], argv[3], argv[4], argv[5]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
