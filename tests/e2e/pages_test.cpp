// The address book, the settings page and the dialogs in the real tovra under
// Xvfb with a real relay, driven through the session's accessibility bus: the
// contact list, every button of these pages inside the window at 1200×760,
// closing the compose dialog with text (kept as a draft) and the
// login's unlock button.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_fixture.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;

struct Button {
  std::string window, name;
  bool showing;
  int x, y, w, h, wx, wy, ww, wh;
};

class Pages : public e2e::Desktop {
 protected:
  testproc::Output run(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/" + script});
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }
  testproc::Output atspi(std::vector<std::string> args) { return run("atspi.py", std::move(args)); }

  std::string dump() {
    auto out = atspi({"dump", "tovra"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }
  // Waits until the accessibility tree holds this node (role and name).
  bool waitFor(const std::string& role, const std::string& name, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream in(dump());
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j["role"] == role && j["name"] == name) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  std::vector<Button> buttons(const std::string& under) {
    auto out = run("pages.py", {"bounds", "tovra", under});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<Button> bs;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      bs.push_back({j["window"], j["name"], j["showing"], j["x"], j["y"], j["w"], j["h"], j["wx"], j["wy"], j["ww"], j["wh"]});
    }
    return bs;
  }

  // Every named button of the main window lies whole inside it.
  // (The toolkit reports no "showing" state here; the page's node narrows the
  // search to its own buttons, and a laid-out button has a size.)
  void expectInside(const std::string& page, const std::vector<std::string>& names, const std::string& where) {
    auto bs = buttons(page);
    for (const auto& name : names) {
      const Button* b = nullptr;
      for (const auto& x : bs)
        if (x.window.starts_with("corvex") && x.name == name && x.w > 0 && x.h > 0) b = &x;
      std::string all;
      for (const auto& x : bs)
        all += x.window + " | " + x.name + " | " + (x.showing ? "showing" : "hidden") + " " + std::to_string(x.x) + "," +
               std::to_string(x.y) + " " + std::to_string(x.w) + "x" + std::to_string(x.h) + "\n";
      ASSERT_NE(b, nullptr) << where << ": no showing button " << name << "\n" << all;
      EXPECT_GE(b->x, b->wx) << where << ": " << name;
      EXPECT_GE(b->y, b->wy) << where << ": " << name;
      EXPECT_LE(b->x + b->w, b->wx + b->ww) << where << ": " << name << " (window " << b->ww << " wide)";
      EXPECT_LE(b->y + b->h, b->wy + b->wh) << where << ": " << name << " (window " << b->wh << " high)";
      EXPECT_GT(b->w, 0) << name;
    }
  }

  e2e::Child& startSeeded(testrelay::Relay& relay) {
    auto env = testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.UpdateActivationEnvironment",
                              "{'DISPLAY': '" + xvfb_.display() + "'}"});
    EXPECT_EQ(env.status, 0) << env.err;
    auto seeded = seedWorkspace(relay);
    EXPECT_EQ(seeded.status, 0) << seeded.err;
    auto& tovra = startTovra(relay.dir() + "/demo.json", {});
    EXPECT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
    EXPECT_TRUE(e2e::waitForLog(tovra, "neu: ", 60s, 3));
    return tovra;
  }
};

TEST_F(Pages, AddressBookAndSettingsFitTheWindow) {
  testrelay::Relay relay;
  startSeeded(relay);
  ASSERT_TRUE(waitFor("push button", "📇 Adressbuch"));
  ASSERT_EQ(atspi({"press", "tovra", "📇 Adressbuch"}).status, 0);
  ASSERT_TRUE(waitFor("push button", "＋ Neue Person"));
  EXPECT_TRUE(waitFor("label", "2 Kontakte")) << dump();
  // The page's own list: a click on a row shows that contact's card.
  ASSERT_EQ(atspi({"click", "tovra", "Jonas Muster"}).status, 0) << dump();
  EXPECT_TRUE(waitFor("label", "📇 Jonas Muster")) << dump();
  EXPECT_TRUE(waitFor("label", "jonas@ln.example.invalid"));
  screenshot("page-contacts-1200.png");
  const std::vector<std::string> ab = {"＋ Neue Person", "✉️ Mail schreiben", "✏️ Bearbeiten", "🗑 Löschen"};
  const std::vector<std::string> cfg = {" Einstellungen speichern", "🔄 Aktualisieren", "⬇ CSV exportieren…"};
  expectInside("Adressbuch", ab, "Adressbuch 1200×760");
  ASSERT_EQ(atspi({"press", "tovra", "⚙ Einstellungen"}).status, 0);
  ASSERT_TRUE(waitFor("push button", "🔄 Aktualisieren"));
  expectInside("Einstellungsseite", cfg, "Einstellungen 1200×760");
  screenshot("page-settings-1200.png");

  // 800×600 for every page is checked by MailPane.EveryButtonOfEveryPageLiesInsideTheWindow;
  // the pages' own fit at 600 px by the widget tests.
  closeGracefully();
}

// Closing the compose dialog with text asks; "Als Entwurf behalten" keeps it.
TEST_F(Pages, ComposeClosedWithTextKeepsADraft) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  ASSERT_TRUE(waitFor("push button", "✏️ Schreiben"));
  ASSERT_EQ(atspi({"press", "tovra", "✏️ Schreiben"}).status, 0);
  ASSERT_TRUE(waitFor("push button", "Senden"));
  std::this_thread::sleep_for(1s);
  // The recipient entry has the focus.
  ASSERT_EQ(run("pages.py", {"type", "alice"}).status, 0);
  ASSERT_EQ(atspi({"keys", "tovra", "Escape"}).status, 0);
  // libadwaita's question names each answer button twice (its two layouts).
  const std::string keep = "Als Entwurf behalten Als Entwurf behalten";
  ASSERT_TRUE(waitFor("push button", keep)) << dump();
  ASSERT_EQ(atspi({"press", "tovra", keep}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "entwurf gespeichert id=", 20s)) << tovra.log();
  for (int i = 0; i < 20 && waitFor("push button", "Senden", 0s); i++) std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(waitFor("push button", "Senden", 0s)) << "the compose dialog is still open";
  closeGracefully();
}

// The login's "Entsperren" button unlocks a wrapped key.
TEST_F(Pages, LoginUnlockButton) {
  testrelay::Relay relay;
  const std::string pem = testdata::readText("interop/keys/bob.pem");
  auto priv = cx1::crypto::LoadPrivatePEM(base::asBytes(pem));
  ASSERT_TRUE(priv);
  relay.addAccount("bob", base::hexEncode(cx1::crypto::PublicBytes(*priv)), 1000, 10);
  const std::string keyfile = home_.path() + "/bob.cxkey";
  std::ofstream(keyfile) << e2e::wrapV1(pem, "geheim");
  const std::string config = home_.path() + "/bob.json";
  std::ofstream(config) << nlohmann::ordered_json{
      {"relay", relay.url()}, {"name", "bob"}, {"keyfile", keyfile}, {"tor_socks", ""}}.dump(2);
  auto env = testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.UpdateActivationEnvironment",
                            "{'DISPLAY': '" + xvfb_.display() + "'}"});
  ASSERT_EQ(env.status, 0) << env.err;
  auto& tovra = startTovra(config, {});
  ASSERT_TRUE(e2e::waitForLog(tovra, "login: Prompt für Keyfile"));
  ASSERT_TRUE(waitFor("push button", "Entsperren")) << dump();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(run("pages.py", {"type", "geheim"}).status, 0);
  ASSERT_EQ(atspi({"press", "tovra", "Entsperren"}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "login: Keyfile entsperrt", 60s)) << tovra.log();
  EXPECT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet", 60s)) << tovra.log();
  closeGracefully();
}

}  // namespace
