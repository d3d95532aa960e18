// The desktop client with a long and hostile inbox: 1001 mails and an entry that
// cannot be decoded arrive in the first poll, the unreadable entry is a row of its
// own, and a reply sent with a double click on "Senden" reaches its sender once.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/mail.h"
#include "core/sync.h"
#include "tests/e2e/desktop_fixture.h"
#include "tests/testdata.h"
#include "tests/mail_fixture.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }
std::string pubHex(const PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

base::Context ctx() {
  static auto c = base::Context::background().withTimeout(600s);
  return c.first;
}

class Inbox : public e2e::Desktop {
 protected:
  Inbox() : alice(key("alice.pem")), bob(key("bob.pem")) {}

  std::shared_ptr<core::Client> client(const std::string& name, const PrivateKey& k) {
    core::Config c;
    c.Relay = relay.url();
    c.Name = name;
    c.Keyfile = "unused";
    return core::NewClient(c, k);
  }

  // A mail from bob to alice, signed so the relay takes it; broken, alice cannot
  // decrypt it.
  void send(core::Client& bobClient, const std::string& subject, bool broken = false) {
    const auto alicePub = cx1::crypto::PublicBytes(alice);
    auto env = mailfx::envelope(bob, alicePub, mailfx::payloadJSON(subject, "Text von Bob"),
                                broken ? cx1::crypto::PublicBytes(bob) : alicePub);
    ASSERT_TRUE(env) << env.error().message();
    auto sent = bobClient.SendRaw(ctx(), "alice", *env);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  testproc::Output atspi(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/atspi.py"});
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }

  // True once the accessible tree holds a node of this role whose name starts so.
  bool treeHas(const std::string& role, const std::string& namePrefix, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto out = atspi({"dump", "tovra"});
      std::size_t start = 0;
      while (start < out.out.size()) {
        auto stop = out.out.find('\n', start);
        if (stop == std::string::npos) stop = out.out.size();
        auto j = nlohmann::json::parse(out.out.substr(start, stop - start), nullptr, false);
        if (j.is_object() && j["role"] == role && j["name"].get<std::string>().starts_with(namePrefix)) return true;
        start = stop + 1;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  testrelay::Relay relay;
  PrivateKey alice, bob;
};

TEST_F(Inbox, ThousandMailsAnUnreadableRowAndAReplyThatArrivesOnce) {
  relay.addAccount("alice", pubHex(alice), 1000, 1);
  relay.addAccount("bob", pubHex(bob), 10000, 1);
  auto bobClient = client("bob", bob);
  ASSERT_TRUE(bobClient->Auth(ctx()));
  for (int i = 1; i <= 1000; i++) send(*bobClient, "Mail " + std::to_string(i));
  send(*bobClient, "kaputt", true);       // seq 1001
  send(*bobClient, "Seed 2 — Antwort erbeten");  // seq 1002, the one the demo opens

  const std::string config = home_.path() + "/alice.json";
  nlohmann::ordered_json j{{"relay", relay.url()}, {"name", "alice"},
                           {"keyfile", testdata::path("interop/keys/alice.pem")}, {"tor_socks", ""}};
  std::ofstream(config) << j.dump(2);
  // The accessibility registry, started by the bus, acts in this session's X server.
  ASSERT_EQ(testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.UpdateActivationEnvironment",
                           "{'DISPLAY': '" + xvfb_.display() + "'}"})
                .status,
            0);
  auto& tovra = startTovra(config, {{"TOVRA_DEMO", "1"}});

  // Every mail in the first start, the newest included; the broken one recorded once.
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=1002 ", 120s)) << tovra.log();
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail seq=1002 ", 60s)) << tovra.log();
  std::string log = tovra.log();
  EXPECT_EQ(e2e::countOf(log, "neu: seq="), 1001);
  EXPECT_EQ(e2e::countOf(log, "decode seq=1001: payload decrypt: "), 1);
  EXPECT_EQ(e2e::countOf(log, "WARN: inbox"), 0) << log;

  // Reply to the open mail and double-click "Senden" with the mouse.
  ASSERT_EQ(atspi({"press", "tovra", "↩ Antworten"}).status, 0);
  ASSERT_TRUE(treeHas("push button", "Senden", 20s));
  ASSERT_EQ(atspi({"dblclick", "tovra", "Senden"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "send ok: msg=", 60s)) << tovra.log();
  // Time for a second send to show, were there one.
  std::this_thread::sleep_for(5s);
  log = tovra.log();
  EXPECT_EQ(e2e::countOf(log, "send ok: msg="), 1) << log;
  EXPECT_EQ(e2e::countOf(log, "send error: "), 0) << log;

  // The reply reached bob, once.
  core::SyncState bobSt;
  auto got = core::pollOnce(ctx(), *bobClient, bob, bobSt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->fresh.size(), 1u);
  EXPECT_EQ(got->fresh[0]->Subject, "Re: Seed 2 — Antwort erbeten");
  EXPECT_EQ(got->fresh[0]->SenderPub, pubHex(alice));

  // A later broken entry lands on top of the list as a row of its own.
  send(*bobClient, "wieder kaputt", true);  // seq 1003
  send(*bobClient, "Nachzügler");          // seq 1004
  // F5 polls at once; without it the next poll comes within ten seconds anyway,
  // since a mail was opened a moment ago.
  atspi({"keys", "tovra", "F5"});
  ASSERT_TRUE(e2e::waitForLog(tovra, "neu: seq=1004 ", 90s)) << tovra.log();
  EXPECT_TRUE(treeHas("list item", "Nicht lesbare Nachricht, payload decrypt: ")) << atspi({"dump", "tovra"}).out;
  closeGracefully();
}

}  // namespace
