// tovra under Xvfb against a tovra-relay holding 1000 mails: the time to the
// first window and to the first poll applied, and the resident memory of the
// main process and its WebKit processes after that poll with one mail open.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/encoding.h"
#include "bench/fixtures.h"
#include "tests/e2e/desktop.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = TOVRA_BIN_DIR;

// The kB figure of the first line of a /proc file that starts with key.
std::int64_t procKB(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  return 0;
}

std::int64_t rssKB(pid_t pid) { return procKB(pid, "status", "VmRSS:"); }

// The proportional share: shared pages divided among the processes mapping them,
// so a sum over processes counts every page once.
std::int64_t pssKB(pid_t pid) { return procKB(pid, "smaps_rollup", "Pss:"); }

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int ppid = 0;
  std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// Every process below root, found through the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all, out{root};
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') all.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t p : all)
      if (std::find(out.begin(), out.end(), p) == out.end() &&
          std::find(out.begin(), out.end(), parentOf(p)) != out.end()) {
        out.push_back(p);
        grew = true;
      }
  }
  return out;
}

// Where the resident memory of pid sits: the largest mappings by Rss, and the
// Pss/anonymous totals, written to stderr (the bench log) for the notes.
void dumpMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<long, std::string>> maps;
  std::map<std::string, long> byName;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      auto sp = line.find_last_of(' ');
      name = line.find('/') != std::string::npos ? line.substr(line.find('/')) : line.substr(sp + 1);
      if (name.empty()) name = "[anon]";
    } else if (line.starts_with("Rss:")) {
      byName[name] += std::stol(line.substr(4));
    }
  }
  for (auto& [n, kb] : byName) maps.push_back({kb, n});
  std::sort(maps.rbegin(), maps.rend());
  std::fprintf(stderr, "memory of %d (%s):\n", pid, testrelay::readFileText("/proc/" + std::to_string(pid) + "/comm").c_str());
  for (std::size_t i = 0; i < maps.size() && i < 12; i++) std::fprintf(stderr, "  %8ld kB  %s\n", maps[i].first, maps[i].second.c_str());
  std::fprintf(stderr, "%s\n", testrelay::readFileText("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str());
}

// The time at which the log first holds needle after `from` bytes; polled every 5 ms.
std::optional<double> waitLine(e2e::Child& c, const std::string& needle, Clock::time_point t0,
                               std::chrono::seconds limit, std::size_t from = 0) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::string log = c.log();
    if (log.size() > from && log.find(needle, from) != std::string::npos)
      return std::chrono::duration<double>(Clock::now() - t0).count();
    if (!c.running()) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void BM_DesktopStartup(benchmark::State& state) {
  testrelay::Relay relay;
  const std::string home = relay.dir();
  const std::string keyfile = home + "/bench.pem";
  auto made = testproc::run({kBin + "/tovra-cli", "key", "new", "--out", keyfile});
  auto key = cx1::crypto::LoadKey(base::asBytes(testrelay::readFileText(keyfile)), "");
  if (made.status != 0 || !key) {
    state.SkipWithError("key new failed");
    return;
  }
  auto sender = cx1::crypto::PrivateKey::Generate();
  relay.addAccount("bench", base::hexEncode(cx1::crypto::PublicBytes(*key)), 100000, 0);
  relay.addAccount("sender", base::hexEncode(cx1::crypto::PublicBytes(sender)), 100000, 0);
  auto s0 = Clock::now();
  benchfx::seedInbox(relay.url(), "sender", sender, "bench", *key, 1000);
  const double seedSeconds = std::chrono::duration<double>(Clock::now() - s0).count();
  const std::string config = home + "/bench.json";
  std::ofstream(config) << "{\"relay\": \"" << relay.url() << "\", \"name\": \"bench\", \"keyfile\": \"" << keyfile
                        << "\", \"tor_socks\": \"\", \"cache_mb\": 32}\n";

  e2e::Xvfb xvfb(home);
  e2e::SessionBus bus(home);
  std::filesystem::create_directories(home + "/run");
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env{
      {"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", "\x01unset"}, {"GDK_BACKEND", "x11"},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", home}, {"XDG_RUNTIME_DIR", home + "/run"},
      {"XDG_CONFIG_HOME", home + "/.config"}, {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"}, {"TOVRA_CONFIG", config},
      // The demo mode opens the mail whose subject starts with "Seed 2" a second
      // after the first poll was applied; nothing else of the demo runs.
      {"TOVRA_DEMO", "1"}, {"QUORV_KEYPASS", "\x01unset"}, {"TOVRA_DOMCHECK", "\x01unset"},
      {"TOVRA_M3DEMO", "\x01unset"}, {"TOVRA_M3EXPECT_SHA", "\x01unset"}};

  double window = 0, firstPoll = 0, opened = 0;
  std::int64_t mainKB = 0, allKB = 0, mainPssKB = 0, allPssKB = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    e2e::Child tovra({kBin + "/tovra"}, env, home + "/tovra.log");
    auto w = waitLine(tovra, "UI steht", t0, 60s);
    auto p = waitLine(tovra, "demo-modus: steuere", t0, 60s);
    std::size_t mark = tovra.log().size();
    auto o = waitLine(tovra, "load-changed event=3", t0, 30s, mark);
    if (!w || !p || !o) {
      state.SkipWithError(("tovra did not get there; log:\n" + tovra.log()).c_str());
      break;
    }
    window = *w, firstPoll = *p, opened = *o;
    // A moment for the page to settle before reading the resident sizes.
    std::this_thread::sleep_for(1500ms);
    mainKB = rssKB(tovra.pid());
    mainPssKB = pssKB(tovra.pid());
    allKB = allPssKB = 0;
    for (pid_t pid : descendants(tovra.pid())) {
      allKB += rssKB(pid);
      allPssKB += pssKB(pid);
      dumpMemory(pid);
    }
    tovra.Kill();
  }
  state.counters["window_s"] = window;
  state.counters["first_poll_s"] = firstPoll;
  state.counters["mail_open_s"] = opened;
  state.counters["rss_main_bytes"] = static_cast<double>(mainKB) * 1024;
  state.counters["rss_all_bytes"] = static_cast<double>(allKB) * 1024;
  state.counters["pss_main_bytes"] = static_cast<double>(mainPssKB) * 1024;
  state.counters["pss_all_bytes"] = static_cast<double>(allPssKB) * 1024;
  state.counters["seed_s"] = seedSeconds;
}
BENCHMARK(BM_DesktopStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
