// The app's poll pacing and its delayed, coalescing state push, against a
// scripted relay on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "base/encoding.h"
#include "base/log.h"
#include "tests/log_capture.h"
#include "tests/core/relay_fakes.h"
#include "tests/relay_harness.h"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using fakes::Seen;

using testlog::LogCapture;

// A relay whose answers the test can change while the app runs.
struct Relay {
  std::mutex mu;
  bool failInbox = false;
  std::string failBody = "relay down";
  int conflicts = 0;  // PUT /v1/state answers 409 this many times
  std::string stateB64;
  std::int64_t stateVersion = 0;
  fakes::ScriptedServer srv{[this](const Seen& s) { return answer(s); }};

  Reply answer(const Seen& s) {
    std::scoped_lock lock(mu);
    if (s.method == "POST" && s.target == "/v1/auth") return {200, R"({"token":"tok"})"};
    if (s.target.starts_with("/v1/inbox")) {
      if (failInbox) return {500, failBody};
      return {200, R"({"messages":[],"next_seq":0})"};
    }
    if (s.method == "GET" && s.target == "/v1/state")
      return {200, base::format(R"({"version":%d,"state_b64":"%s"})", stateVersion, stateB64)};
    if (s.method == "PUT" && s.target == "/v1/state") {
      if (conflicts > 0) {
        --conflicts;
        return {409, "version conflict"};
      }
      return {200, base::format(R"({"version":%d})", ++stateVersion)};
    }
    if (s.target == "/v1/balance") return {200, R"({"balance_msat":1999})"};
    return {404, "not scripted"};
  }
  std::vector<Seen> puts() const {
    std::vector<Seen> out;
    for (const auto& s : srv.requests())
      if (s.method == "PUT") out.push_back(s);
    return out;
  }
};

std::unique_ptr<app::App> newTestApp(Relay& relay) {
  auto a = std::make_unique<app::App>();
  static core::Config cfg;
  cfg.Relay = relay.srv.url();
  cfg.Name = "alice";
  a->cfg = &cfg;
  a->priv = fakes::aliceKey();
  a->api = core::NewClient(cfg, *a->priv);
  a->cache = core::NewCache(nullptr);
  return a;
}

void drainMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Poll, BacksOffAfterFailuresAndPacesByInteraction) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  relay.failInbox = true;

  const char* printed[] = {"10s", "20s", "40s", "1m20s", "2m40s", "5m20s", "10m40s", "15m0s", "15m0s"};
  const long seconds[] = {10, 20, 40, 80, 160, 320, 640, 900, 900};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(a->poll().count(), seconds[i]) << i;
    EXPECT_TRUE(log.has(std::string("— erneuter Versuch in ") + printed[i])) << log.all();
  }
  EXPECT_TRUE(log.has("sync-fehler: inbox: GET /v1/inbox?after=0&limit=1000: 500 relay down")) << log.all();

  {
    std::scoped_lock lock(relay.mu);
    relay.failInbox = false;
  }
  // Never interacted: the slow pace; the first success resets the back-off.
  EXPECT_EQ(a->poll().count(), 60);
  {
    std::scoped_lock lock(a->mu);
    EXPECT_EQ(a->backoff.count(), 0);
    EXPECT_EQ(a->st.balanceMsat, 1999);
    EXPECT_TRUE(a->st.firstLoad);
    a->lastInteraction = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(a->poll().count(), 10);
  {
    std::scoped_lock lock(a->mu);
    a->lastInteraction = std::chrono::steady_clock::now() - 61s;
  }
  EXPECT_EQ(a->poll().count(), 60);
  // A failure after a success starts the sequence over.
  relay.failInbox = true;
  EXPECT_EQ(a->poll().count(), 10);
  drainMainLoop();  // the posted updates find no window and change nothing
}

TEST(Push, ABurstOfChangesGivesOnePushAfterTheLast) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  for (int i = 0; i < 3; ++i) {
    {
      std::scoped_lock lock(a->mu);
      a->st.doc.MarkRead("m" + std::to_string(i));
    }
    a->schedulePush();
    std::this_thread::sleep_for(600ms);
  }
  // 5 s after the first change, but not after the last: nothing went out yet.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(relay.puts().empty());
  for (int i = 0; i < 100 && relay.puts().empty(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);  // room for a wrongly armed second push
  ASSERT_EQ(relay.puts().size(), 1u) << log.all();
  EXPECT_TRUE(log.has("push ok: version 0 -> 1")) << log.all();

  // What went out is the whole document with all three changes.
  const std::string body = relay.puts()[0].body;
  const auto start = body.find("\"state_b64\":\"") + 13;
  auto blob = base::base64Decode(body.substr(start, body.rfind('"') - start));
  ASSERT_TRUE(blob);
  auto opened = core::OpenStateDoc(fakes::aliceKey(), *blob);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->Read.size(), 3u);
}

TEST(Push, ConflictPullsMergesAndPushesWithTheRelaysVersion) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  core::StateDoc other;
  other.MarkRead("from-phone");
  relay.stateB64 = *core::SealDoc(fakes::aliceKey(), other);
  relay.stateVersion = 7;
  relay.conflicts = 3;  // the client repeats a 409 itself before it pulls
  {
    std::scoped_lock lock(a->mu);
    a->st.doc.MarkRead("from-desktop");
  }
  a->doPush();
  EXPECT_TRUE(log.has("push conflict (attempt 1), pulling & merging…")) << log.all();
  EXPECT_TRUE(log.has("push ok: version 7 -> 8")) << log.all();
  std::scoped_lock lock(a->mu);
  EXPECT_EQ(a->st.stateVersion, 8);
  EXPECT_TRUE(a->st.doc.Read.contains("from-phone"));
  EXPECT_TRUE(a->st.doc.Read.contains("from-desktop"));
  EXPECT_NE(relay.puts().back().body.find("\"expect_version\":7"), std::string::npos);
}

// The relay's error body ends up in the log: a line break in it must not start
// a line of its own that reads like one of ours.
TEST(Poll, RelayErrorBodyStaysEscapedOnOneLogLine) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  relay.failInbox = true;
  relay.failBody = "relay down\ntovra 2099/01/01 00:00:00 push ok: forged\r\n\x1b[2J\n";
  a->poll();
  auto lines = log.lines();
  int errors = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_TRUE(l.ends_with('\n')) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    if (l.find("sync-fehler: ") == std::string::npos) continue;
    errors++;
    EXPECT_NE(l.find(": 500 relay down\\ntovra 2099/01/01 00:00:00 push ok: forged\\r\\n\\x1b[2J — erneuter Versuch in 10s"),
              std::string::npos)
        << l;
  }
  EXPECT_EQ(errors, 1) << log.all();
}

TEST(Push, AnArmedPushIsSentAtOnceWhenTheAppCloses) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  {
    std::scoped_lock lock(a->mu);
    a->st.doc.MarkDeleted("m1");
  }
  a->schedulePush();
  a->flushPendingPush();
  ASSERT_EQ(relay.puts().size(), 1u) << log.all();
  // The stopped timer does not push a second time.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(relay.puts().size(), 1u) << log.all();
  // Nothing armed: nothing to flush.
  a->flushPendingPush();
  EXPECT_EQ(relay.puts().size(), 1u);
}

// Three version conflicts in a row end the timer's push; the app's own loop
// tries again until the relay takes the change.
TEST(Push, AfterThreeConflictsTheLoopPushesAgain) {
  LogCapture log;
  Relay relay;
  auto a = newTestApp(relay);
  testrelay::TempDir data;
  a->st.localPath = data.path() + "/state/alice.state";
  relay.conflicts = 9;  // three per attempt: the client repeats a 409 itself before it pulls
  std::thread loop([&] { a->syncLoop(); });
  for (int i = 0; i < 600; ++i) {
    {
      std::scoped_lock lock(a->mu);
      if (a->st.firstLoad) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::scoped_lock lock(a->mu);
    a->st.doc.MarkRead("beharrlich");
  }
  a->schedulePush();
  for (int i = 0; i < 600 && !log.has("push ok: version"); ++i) std::this_thread::sleep_for(100ms);
  a->quit.close();
  loop.join();
  EXPECT_TRUE(log.has("push: max retries exceeded")) << log.all();
  EXPECT_TRUE(log.has("push ok: version")) << log.all();
  ASSERT_EQ(relay.puts().size(), 10u) << log.all();
  std::scoped_lock lock(a->mu);
  EXPECT_FALSE(a->st.dirty);
  // The loop's wait ended with quit; a stale timer finds nothing to do.
  std::this_thread::sleep_for(core::PushDelay);
  drainMainLoop();
}

TEST(Signals, QuitClosesOnceAndLoginSlotHoldsOne) {
  app::Signal quit;
  EXPECT_FALSE(quit.waitFor(1ms));
  EXPECT_TRUE(quit.close());
  EXPECT_FALSE(quit.close());
  EXPECT_TRUE(quit.waitFor(0ms));

  app::OneSlot slot;
  EXPECT_TRUE(slot.post("geheim"));
  EXPECT_FALSE(slot.post(""));  // the close handler's empty post is dropped
  EXPECT_EQ(slot.waitFor(1ms), std::optional<std::string>("geheim"));
  EXPECT_EQ(slot.waitFor(1ms), std::nullopt);
}

}  // namespace
