// The desktop client without its relay: the mails of the last session are kept on
// disk as received, so a start while the relay is away lists them and opens them
// in the reader; the status line says the app is offline.
#include <gtest/gtest.h>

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

// Loads a key from the interop test data with an empty passphrase and dereferences it without a
// check, so the file must load.
PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }
std::string pubHex(const PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

base::Context ctx() {
  // Shared by every call in this file; the 600 s count from the first call.
  static auto c = base::Context::background().withTimeout(600s);
  return c.first;
}

class Offline : public e2e::Desktop {
 protected:
  Offline() : alice(key("alice.pem")), bob(key("bob.pem")) {}

  void send(core::Client& from, const std::string& subject, const std::string& body) {
    const auto alicePub = cx1::crypto::PublicBytes(alice);
    // Unlike the notify helper, the body is chosen per mail, so the reader can show distinct text.
    auto env = mailfx::envelope(bob, alicePub, mailfx::payloadJSON(subject, body));
    ASSERT_TRUE(env) << env.error().message();
    auto sent = from.SendRaw(ctx(), "alice", *env);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  testproc::Output atspi(std::vector<std::string> args) {
    // Prepended so callers pass only the atspi.py subcommand and its arguments.
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/atspi.py"});
    // Points the script at this test's Xvfb display and session bus and forces the X11 backend.
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }

  // True once some node of the accessible tree names this text.
  bool treeHas(const std::string& text, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A plain substring search over the whole dump, so any node's text matches, not only names.
      if (atspi({"dump", "tovra"}).out.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  // True once the accessible tree holds a list item whose name starts so.
  bool listHas(const std::string& prefix, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto out = atspi({"dump", "tovra"});
      std::size_t start = 0;
      // The dump holds one JSON object per line; the last line may lack a newline, so npos is cut
      // to the end of the output.
      while (start < out.out.size()) {
        auto stop = out.out.find('\n', start);
        if (stop == std::string::npos) stop = out.out.size();
        // Lines that fail to parse are skipped because parse is called without exceptions.
        auto j = nlohmann::json::parse(out.out.substr(start, stop - start), nullptr, false);
        if (j.is_object() && j["role"] == "list item" && j["name"].get<std::string>().starts_with(prefix)) return true;
        start = stop + 1;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  // The relay's database lives here, so a restarted relay process sees the same accounts and
  // mails.
  testrelay::TempDir relayDir;
  PrivateKey alice, bob;
};

TEST_F(Offline, MailsOfTheLastSessionAreListedAndOpenWithoutTheRelay) {
  const std::string db = relayDir.path() + "/relay.db";
  auto relay = std::make_unique<testrelay::RelayProcess>(db);
  const std::string url = "http://127.0.0.1:" + std::to_string(relay->port());
  for (const auto& [name, k] : {std::pair{"alice", &alice}, std::pair{"bob", &bob}}) {
    // Both accounts get a balance of 10000 and postage of 1, written straight into the database.
    auto o = testrelay::relayCmd({"account", "add", name, "--pubkey", pubHex(*k), "--balance-sats", "10000",
                                  "--postage-sats", "1", "--db", db});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  core::Config bc;
  bc.Relay = url;
  bc.Name = "bob";
  bc.Keyfile = "unused";
  auto bobClient = core::NewClient(bc, bob);
  ASSERT_TRUE(bobClient->Auth(ctx()));
  // Sent in this order, these become seq 1 to 3; "Protokoll Dienstag" is seq 2, the one clicked
  // later.
  send(*bobClient, "Reiseplan Lissabon", "Abflug um 7:40");
  send(*bobClient, "Protokoll Dienstag", "Punkt 3 ist offen");
  send(*bobClient, "Rechnung März", "Bitte bis Freitag");

  const std::string config = home_.path() + "/alice.json";
  nlohmann::ordered_json j{{"relay", url}, {"name", "alice"},
                           {"keyfile", testdata::path("interop/keys/alice.pem")}, {"tor_socks", ""}};
  std::ofstream(config) << j.dump(2);
  // Services that the bus starts, such as the accessibility registry used by atspi.py, get the
  // Xvfb display.
  ASSERT_EQ(testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.UpdateActivationEnvironment",
                           "{'DISPLAY': '" + xvfb_.display() + "'}"})
                .status,
            0);

  // First session: the mails arrive from the relay.
  auto& first = startTovra(config, {});
  // Waiting for seq=3 means all three mails were fetched and stored before the close.
  ASSERT_TRUE(e2e::waitForLog(first, "neu: seq=3 ", 90s)) << first.log();
  closeGracefully();
  // The second session's log is read from this offset, so only its own lines are checked.
  const std::size_t firstLen = first.log().size();

  // The relay goes away for good.
  int status = 0;
  // Stops the relay with up to 10 s to exit; the exit status is not checked.
  relay->StopWithin(10s, &status);

  // Second session: the mails are there without the relay and one opens.
  auto& second = startTovra(config, {});
  // The stored mails are loaded before any sync attempt, and the failed sync is then logged.
  ASSERT_TRUE(e2e::waitForLog(second, "Mail-Ablage: 3 Mails geladen", 60s)) << second.log();
  ASSERT_TRUE(e2e::waitForLog(second, "sync-fehler: ", 90s)) << second.log();
  EXPECT_TRUE(treeHas("offline: 3 Mails gespeichert, nur lesen")) << atspi({"dump", "tovra"}).out;
  EXPECT_TRUE(listHas("Reiseplan Lissabon")) << atspi({"dump", "tovra"}).out;
  EXPECT_TRUE(listHas("Rechnung März"));
  ASSERT_EQ(atspi({"click", "tovra", "Protokoll Dienstag"}).status, 0) << atspi({"dump", "tovra"}).out;
  // seq=2 shows that the click opened the stored mail and not another entry.
  ASSERT_TRUE(e2e::waitForLog(second, "openMail seq=2 ", 30s)) << second.log();
  const std::string log = second.log().substr(firstLen);
  EXPECT_NE(log.find("subj=\"Protokoll Dienstag\""), std::string::npos) << log;
  // No "neu" line: the second session fetched nothing and read only from disk.
  EXPECT_EQ(e2e::countOf(log, "neu: seq="), 0) << log;
  EXPECT_NE(log.find("sync-fehler: "), std::string::npos) << log;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(60s), 0);

  // Back online (the same address: the store belongs to this relay), only what
  // is new is fetched.
  relay = std::make_unique<testrelay::RelayProcess>(db, std::vector<std::string>{}, url.substr(7));
  // A new client authenticates against the restarted relay before the fourth mail is sent.
  bobClient = core::NewClient(bc, bob);
  ASSERT_TRUE(bobClient->Auth(ctx()));
  send(*bobClient, "Nachtrag", "Noch etwas");
  const std::size_t secondLen = second.log().size();
  auto& third = startTovra(config, {});
  ASSERT_TRUE(e2e::waitForLog(third, "neu: seq=4 ", 90s)) << third.log();
  const std::string log3 = third.log().substr(secondLen);
  EXPECT_EQ(e2e::countOf(log3, "neu: seq="), 1) << log3;
  // Fetching resumes after the last seq stored on disk, so only seq 4 is new.
  EXPECT_NE(log3.find("Abruf ab seq=3"), std::string::npos) << log3;
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(60s), 0);
}

}  // namespace
