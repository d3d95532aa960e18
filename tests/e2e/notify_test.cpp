// New mail while the window is in the background raises a desktop notification
// on the session bus: the sender's name from the address book and the subject;
// several at once are summarised in one that replaces the older; a click on it
// opens the mail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/mail.h"
#include "core/sync.h"
#include "tests/e2e/desktop_fixture.h"
#include "tests/mail_fixture.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

// Loads a key from the interop test data with an empty passphrase and dereferences the result at
// once, so the file must exist and load before any test body runs.
PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }
// Hex of the public key, the form that both the relay's account table and the CLI's contact
// command take here.
std::string pubHex(const PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

base::Context ctx() {
  // Built once on the first call and shared by every send and Auth in this file, so the 600 s
  // count from that first call, not from each use.
  static auto c = base::Context::background().withTimeout(600s);
  return c.first;
}

class Notify : public e2e::Desktop {
 protected:
  // alice.pem is also the keyfile written into the app's config below, so mail sealed here for
  // alice's public key is readable by the app under test.
  Notify() : alice(key("alice.pem")), bob(key("bob.pem")) {}

  void send(core::Client& from, const std::string& subject) {
    const auto alicePub = cx1::crypto::PublicBytes(alice);
    // Bob's key and alice's public key build the envelope; every mail from this helper carries the
    // body "Text", so only the subject tells them apart.
    auto env = mailfx::envelope(bob, alicePub, mailfx::payloadJSON(subject, "Text"));
    // An ASSERT in a void helper only returns from send; the calling test goes on unless it checks
    // for a fatal failure itself.
    ASSERT_TRUE(env) << env.error().message();
    auto sent = from.SendRaw(ctx(), "alice", *env);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  std::vector<nlohmann::json> notes() {
    std::vector<nlohmann::json> out;
    // Re-read from the start on each call; a missing file gives an empty list.
    std::ifstream in(stubDir + "/notes");
    // Parsing without exceptions turns a bad or half-written line into a discarded value, which is
    // not an object and is skipped.
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); j.is_object()) out.push_back(j);
    return out;
  }

  bool waitNotes(std::size_t n, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Counts at least n, not exactly n: extra notes do not fail the wait.
    while (notes().size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // Another program's window takes the keyboard focus and the pointer: tovra's
  // window is no longer the active one, as when the user switched away.
  void focusElsewhere() {
    other = std::make_unique<e2e::Child>(
        std::vector<std::string>{"/usr/bin/xmessage", "-geometry", "+1100+700", "anderes Programm"},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_.display()}}, home_.path() + "/xmessage.log");
    // With --sync, xdotool waits until a window of class Xmessage exists; the first output line is
    // its window id.
    auto found = testproc::run({"/usr/bin/xdotool", "search", "--sync", "--class", "Xmessage"}, "",
                               {{"DISPLAY", xvfb_.display()}});
    ASSERT_EQ(found.status, 0) << found.err;
    const std::string id = found.out.substr(0, found.out.find('\n'));
    // The pointer moves into the other window first, then focus follows with --sync so the switch
    // is done before the next mail is sent.
    for (std::vector<std::string> step : {std::vector<std::string>{"mousemove", "--window", id, "5", "5"},
                                          std::vector<std::string>{"windowfocus", "--sync", id}}) {
      step.insert(step.begin(), "/usr/bin/xdotool");
      auto r = testproc::run(step, "", {{"DISPLAY", xvfb_.display()}});
      ASSERT_EQ(r.status, 0) << step[1] << ": " << r.err;
    }
  }

  // Kept as a member so the other window outlives focusElsewhere and stays in front for the rest
  // of the test.
  std::unique_ptr<e2e::Child> other;
  // Set by the test before the stub starts; notes() reads from it, so it must not be called
  // earlier.
  std::string stubDir;
  testrelay::Relay relay;
  PrivateKey alice, bob;
};

TEST_F(Notify, NewMailInTheBackgroundIsToldAndItsClickOpensIt) {
  relay.addAccount("alice", pubHex(alice), 1000, 1);
  relay.addAccount("bob", pubHex(bob), 10000, 1);
  core::Config bc;
  bc.Relay = relay.url();
  bc.Name = "bob";
  // The key goes to NewClient directly, so the keyfile path is never read for this client.
  bc.Keyfile = "unused";
  auto bobClient = core::NewClient(bc, bob);
  ASSERT_TRUE(bobClient->Auth(ctx()));

  const std::string config = home_.path() + "/alice.json";
  nlohmann::ordered_json j{{"relay", relay.url()}, {"name", "alice"},
                           {"keyfile", testdata::path("interop/keys/alice.pem")}, {"tor_socks", ""}};
  std::ofstream(config) << j.dump(2);
  // Alice knows bob by name.
  auto added = testproc::run({e2e::kBin + "/tovra-cli", "--config", config, "contact", "add", "--name", "Bob Bauer",
                              "--pubkey", pubHex(bob)},
                             "", {{"HOME", home_.path()}, {"XDG_DATA_HOME", home_.path() + "/cli-data"}});
  ASSERT_EQ(added.status, 0) << added.err;
  // Sent before the app starts, so it is already there at start; the empty check after startup
  // shows that such mail raises no notification.
  send(*bobClient, "Schon da");  // seq 1: there at start, no news

  stubDir = home_.path() + "/notify";
  std::filesystem::create_directories(stubDir);
  e2e::Child stub({"/usr/bin/python3", e2e::kSource + "/tests/e2e/notify_stub.py", stubDir},
                  {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}, home_.path() + "/notify-stub.log");
  // Up to 150 × 200 ms = 30 s for the stub to create its ready file on the session bus.
  for (int i = 0; i < 150 && !std::filesystem::exists(stubDir + "/ready"); i++) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(std::filesystem::exists(stubDir + "/ready")) << stub.log();

  auto& tovra = startTovra(config, {});
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=1 ", 90s)) << tovra.log();
  // The window is still in front at this point, so even a new seq=1 yields no note.
  EXPECT_TRUE(notes().empty());
  focusElsewhere();

  send(*bobClient, "Angebot Kellerregal");
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=2 ", 120s)) << tovra.log();
  ASSERT_TRUE(waitNotes(1)) << tovra.log() << stub.log();
  auto one = notes()[0];
  EXPECT_EQ(one["summary"], "Bob Bauer") << one;
  EXPECT_EQ(one["body"], "Angebot Kellerregal") << one;
  EXPECT_EQ(one["app_name"], "tovra") << one;
  // Kept to check that the later summary replaces this note instead of stacking beside it.
  const auto firstID = one["id"].get<unsigned>();

  // Two at once: one summary, in place of the first.
  send(*bobClient, "Termin Zahnarzt");
  send(*bobClient, "Fotos vom Sonntag");
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=4 ", 120s)) << tovra.log();
  // Two notes in total: the first single note plus one summary for seq 3 and 4, not one note per
  // mail.
  ASSERT_TRUE(waitNotes(2)) << tovra.log();
  auto two = notes()[1];
  EXPECT_EQ(two["summary"], "2 neue Mails") << two;
  // Newest first: seq 4 comes before seq 3.
  EXPECT_EQ(two["body"], "Bob Bauer: Fotos vom Sonntag\nBob Bauer: Termin Zahnarzt") << two;
  EXPECT_EQ(two["replaces_id"].get<unsigned>(), firstID) << two;

  // One more, then the user clicks the notification: that mail opens.
  send(*bobClient, "Rückruf erbeten");
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=5 ", 120s)) << tovra.log();
  ASSERT_TRUE(waitNotes(3)) << tovra.log();
  // A single new mail gets a plain body again, even after a summary.
  EXPECT_EQ(notes()[2]["body"], "Rückruf erbeten");
  // An empty click file is the signal the test gives the stub; the app must answer by opening seq
  // 5, the mail of the latest note.
  std::ofstream(stubDir + "/click").close();
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail seq=5 ", 30s)) << tovra.log();
  EXPECT_EQ(e2e::countOf(tovra.log(), "benachrichtigung: "), 4) << tovra.log();
  closeGracefully();
}

}  // namespace
