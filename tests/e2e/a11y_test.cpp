// What a screen reader and the keyboard meet: the real tovra under Xvfb with the
// accessibility bus of its session, read through AT-SPI (tests/e2e/atspi.py),
// and keys typed through the same bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "tests/e2e/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Node {
  std::string role, name, description;
};

class Accessible : public e2e::Desktop {
 protected:
  testproc::Output atspi(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/atspi.py"});
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }

  std::vector<Node> tree() {
    auto out = atspi({"dump", "tovra"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<Node> nodes;
    std::size_t start = 0;
    while (start < out.out.size()) {
      auto end = out.out.find('\n', start);
      if (end == std::string::npos) end = out.out.size();
      auto j = nlohmann::json::parse(out.out.substr(start, end - start), nullptr, false);
      if (j.is_object()) nodes.push_back({j["role"], j["name"], j["description"]});
      start = end + 1;
    }
    return nodes;
  }

  // The tree once a node with this role and name is in it (or after the limit).
  std::vector<Node> treeWith(const std::string& role, const std::string& name, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nodes = tree();
      if (find(nodes, role, name) || std::chrono::steady_clock::now() >= end) return nodes;
      std::this_thread::sleep_for(500ms);
    }
  }

  // True once no node with this role and name is left (within ten seconds).
  bool gone(const std::string& role, const std::string& name) {
    for (int i = 0; i < 20; i++) {
      if (!find(tree(), role, name)) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  static const Node* find(const std::vector<Node>& nodes, const std::string& role, const std::string& name) {
    for (const auto& n : nodes)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }

  static std::string listing(const std::vector<Node>& nodes) {
    std::string s;
    for (const auto& n : nodes) s += n.role + " | " + n.name + " | " + n.description + "\n";
    return s;
  }

  // A seeded workspace and tovra on it, its first poll done.
  e2e::Child& startSeeded(testrelay::Relay& relay, std::map<std::string, std::string> extraEnv = {}) {
    // The accessibility registry, started by the bus, types keys into this
    // session's X server.
    auto env = testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.UpdateActivationEnvironment",
                              "{'DISPLAY': '" + xvfb_.display() + "'}"});
    EXPECT_EQ(env.status, 0) << env.err;
    auto seeded = seedWorkspace(relay);
    EXPECT_EQ(seeded.status, 0) << seeded.err;
    auto& tovra = startTovra(relay.dir() + "/demo.json", std::move(extraEnv));
    EXPECT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
    EXPECT_TRUE(e2e::waitForLog(tovra, "neu: ", 60s, 3));
    return tovra;
  }
};

TEST_F(Accessible, ScreenReaderFindsEveryButtonAndMailRow) {
  testrelay::Relay relay;
  startSeeded(relay);

  auto nodes = treeWith("push button", "✏️ Schreiben");
  // Buttons whose label is only a symbol carry a spoken name of their own.
  for (const char* name : {"✏️ Schreiben", "↩ Antworten", "🗑 Löschen", "Absender ins Adressbuch übernehmen",
                           "📥 Posteingang", "🗂 Laufwerk", "⚙ Einstellungen"})
    EXPECT_NE(find(nodes, "push button", name), nullptr) << name << "\n" << listing(nodes);
  const Node* import = find(nodes, "push button", "Absender ins Adressbuch übernehmen");
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->description, "Absender ins Adressbuch übernehmen");

  // Each mail row speaks its subject and the line under it.
  for (const char* subject : {"Seed 1", "Seed 2", "Seed 3"}) {
    bool found = false;
    for (const auto& n : nodes)
      if (n.role == "list item" && n.name.starts_with(subject) && n.name.find(", ") != std::string::npos) found = true;
    EXPECT_TRUE(found) << subject << "\n" << listing(nodes);
  }

  // The drive page's home button, reached the way a screen reader user would.
  ASSERT_EQ(atspi({"press", "tovra", "🗂 Laufwerk"}).status, 0);
  nodes = treeWith("push button", "Zum obersten Ordner");
  const Node* home = find(nodes, "push button", "Zum obersten Ordner");
  ASSERT_NE(home, nullptr) << listing(nodes);
  EXPECT_EQ(home->description, "Zum obersten Ordner");

  // The compose dialog's button that clears the attachments.
  ASSERT_EQ(atspi({"press", "tovra", "✏️ Schreiben"}).status, 0);
  nodes = treeWith("push button", "Anhänge entfernen");
  EXPECT_NE(find(nodes, "push button", "Anhänge entfernen"), nullptr) << listing(nodes);
  EXPECT_NE(find(nodes, "push button", "Senden"), nullptr) << listing(nodes);

  closeGracefully();
}

// The pointer passing over the list opens nothing (no mail marked read); a
// click opens the row under it.
TEST_F(Accessible, PointerOverRowsOpensNothingUntilAClick) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  ASSERT_NE(find(treeWith("push button", "✏️ Schreiben"), "push button", "✏️ Schreiben"), nullptr);
  for (int pass = 0; pass < 2; pass++) ASSERT_EQ(atspi({"hover", "tovra", "Seed"}).status, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(e2e::countOf(tovra.log(), "openMail "), 0) << tovra.log();

  ASSERT_EQ(atspi({"click", "tovra", "Seed"}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s)) << tovra.log();
  closeGracefully();
}

TEST_F(Accessible, KeyboardShortcuts) {
  testrelay::Relay relay;
  // The demo opens "Seed 2" a second after the first poll: a mail to answer.
  auto& tovra = startSeeded(relay, {{"TOVRA_DEMO", "1"}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 60s));
  ASSERT_NE(find(treeWith("push button", "✏️ Schreiben"), "push button", "✏️ Schreiben"), nullptr);

  // F5 polls at once instead of after the minute the loop waits when idle.
  ASSERT_EQ(atspi({"keys", "tovra", "F5"}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "sync: jetzt abrufen", 10s));

  // Ctrl+N opens the compose dialog, Escape closes it again.
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+n"}).status, 0);
  auto nodes = treeWith("push button", "Anhänge entfernen", 10s);
  ASSERT_NE(find(nodes, "push button", "Anhänge entfernen"), nullptr) << listing(nodes);
  ASSERT_EQ(atspi({"keys", "tovra", "Escape"}).status, 0);
  EXPECT_TRUE(gone("push button", "Anhänge entfernen"));

  // Ctrl+R answers the open mail; Ctrl+Enter runs the send button's handler.
  // (The answer goes to the sender's short key, which the relay may refuse:
  // either outcome shows that the send ran.)
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+r"}).status, 0);
  nodes = treeWith("push button", "Anhänge entfernen", 10s);
  ASSERT_NE(find(nodes, "push button", "Anhänge entfernen"), nullptr) << listing(nodes);
  ASSERT_EQ(e2e::countOf(tovra.log(), "send ok: ") + e2e::countOf(tovra.log(), "send error: "), 0);
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+Return"}).status, 0);
  bool sent = false;
  for (int i = 0; i < 60 && !sent; i++) {
    sent = e2e::countOf(tovra.log(), "send ok: ") + e2e::countOf(tovra.log(), "send error: ") == 1;
    if (!sent) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(sent);
  if (e2e::countOf(tovra.log(), "send ok: ") == 0) {
    ASSERT_EQ(atspi({"keys", "tovra", "Escape"}).status, 0);
  }
  EXPECT_TRUE(gone("push button", "Anhänge entfernen"));

  // Ctrl+? shows the shortcuts window with its German titles.
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+shift+question"}).status, 0);
  nodes = treeWith("frame", "Tastenkürzel", 10s);
  EXPECT_NE(find(nodes, "frame", "Tastenkürzel"), nullptr) << listing(nodes);
  ASSERT_EQ(atspi({"keys", "tovra", "Escape"}).status, 0);
  EXPECT_TRUE(gone("frame", "Tastenkürzel"));

  // Ctrl+Q leaves through the normal shutdown path.
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+q"}).status, 0);
  EXPECT_EQ(tovra.Wait(30s), 0);
  EXPECT_EQ(e2e::linesWith(tovra.log(), "shutdown: cache loeschen (").size(), 1u);
}

// The window follows the desktop's colour scheme; the reader keeps its light page.
// The scheme comes from libadwaita's debugging variable, as a desktop setting
// would set it. One session per case.
struct SchemeCase {
  const char* scheme;
  bool darkHeader;
};

class Scheme : public Accessible, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(Scheme, WindowFollowsTheDesktopReaderStaysLight) {
  const SchemeCase c = GetParam();
  testrelay::Relay relay;
  ASSERT_EQ(seedWorkspace(relay).status, 0);
  auto& tovra = startTovra(relay.dir() + "/demo.json", {{"TOVRA_DEMO", "1"}, {"ADW_DEBUG_COLOR_SCHEME", c.scheme}});
  // The demo opens "Seed 2"; its page is painted a moment after loading.
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 90s));
  ASSERT_TRUE(e2e::waitForLog(tovra, "load-changed event=3", 60s));
  std::this_thread::sleep_for(3s);
  const std::string shot = std::string("scheme-") + c.scheme + ".png";
  screenshot(shot);
  // Brightness (0..1) at a point of the 1200x760 window in the screen's corner.
  auto luma = [&](int x, int y) {
    auto out = testproc::run({"/usr/bin/convert", e2e::kScreens + "/" + shot, "-crop",
                              "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-format", "%[fx:luma]", "info:"});
    EXPECT_EQ(out.status, 0) << out.err;
    return std::stod(out.out);
  };
  const double header = luma(400, 8);   // the header bar beside the compose button
  const double page = luma(1150, 650);  // the reader's page below the mail
  if (c.darkHeader) EXPECT_LT(header, 0.35);
  else EXPECT_GT(header, 0.75);
  EXPECT_GT(page, 0.9);
  closeGracefully();
}

INSTANTIATE_TEST_SUITE_P(Desktop, Scheme,
                         ::testing::Values(SchemeCase{"prefer-light", false}, SchemeCase{"prefer-dark", true}),
                         [](const auto& info) { return info.param.darkHeader ? "dark" : "light"; });

// The mail pane as a user meets it: keys and clicks through the accessibility bus.
class MailPane : public Accessible {
 protected:
  // Waits until the list's items starting with "Seed" are exactly these subjects' rows.
  bool listShows(std::vector<std::string> subjects, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> seen;
      for (const auto& n : tree())
        if (n.role == "list item" && n.name.starts_with("Seed")) seen.push_back(n.name.substr(0, 6));
      std::sort(seen.begin(), seen.end());
      std::sort(subjects.begin(), subjects.end());
      if (seen == subjects) return true;
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "list shows " << ::testing::PrintToString(seen);
        return false;
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(300ms);
    }
    return true;
  }
};

// Delete with the pointer resting over the list (where the click left it):
// the neighbour slides under the pointer but opens nothing, and a second Delete
// finds no open mail. The mark is final once the toast is gone.
TEST_F(MailPane, DeleteTwiceWithThePointerOverTheListDeletesOneMail) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  ASSERT_TRUE(listShows({"Seed 1", "Seed 2", "Seed 3"}));
  ASSERT_EQ(atspi({"click", "tovra", "Seed 2"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s));
  ASSERT_EQ(atspi({"keys", "tovra", "Delete"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "delete pending msg=", 10s));
  ASSERT_EQ(atspi({"keys", "tovra", "Delete"}).status, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(e2e::countOf(tovra.log(), "delete pending msg="), 1) << tovra.log();
  EXPECT_EQ(e2e::countOf(tovra.log(), "openMail "), 1) << tovra.log();
  EXPECT_TRUE(listShows({"Seed 1", "Seed 3"}));
  // The toast goes after a few seconds: then, and only then, the mark is final.
  EXPECT_TRUE(e2e::waitForLog(tovra, "deleted msg=", 30s)) << tovra.log();
  EXPECT_EQ(e2e::countOf(tovra.log(), "deleted msg="), 1);
  closeGracefully();
}

// Undo (Ctrl+Z, or the toast's "Rückgängig") brings the mail back at its place and nothing is marked; a
// delete still waiting when the window closes is made final, not lost.
TEST_F(MailPane, UndoRestoresTheMailAndQuitMakesAPendingDeleteFinal) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  ASSERT_TRUE(listShows({"Seed 1", "Seed 2", "Seed 3"}));
  ASSERT_EQ(atspi({"click", "tovra", "Seed 1"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s));
  ASSERT_EQ(atspi({"keys", "tovra", "Delete"}).status, 0);
  ASSERT_TRUE(listShows({"Seed 2", "Seed 3"}));
  // Ctrl+Z does what the toast's "Rückgängig" does.
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+z"}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "delete undone msg=", 10s)) << tovra.log();
  EXPECT_TRUE(listShows({"Seed 1", "Seed 2", "Seed 3"}));
  std::this_thread::sleep_for(10s);  // longer than the toast lives
  EXPECT_EQ(e2e::countOf(tovra.log(), "deleted msg="), 0) << tovra.log();

  ASSERT_EQ(atspi({"click", "tovra", "Seed 3"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s, 2));
  ASSERT_EQ(atspi({"keys", "tovra", "Delete"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "delete pending msg=", 10s, 2));
  closeGracefully();
  EXPECT_EQ(e2e::countOf(tovra.log(), "deleted msg="), 1) << tovra.log();
  // Made final before the shutdown went on.
  const std::string log = tovra.log();
  EXPECT_LT(log.find("deleted msg="), log.find("shutdown: cache loeschen")) << log;
}

// The inbox's unread count in the window title follows opening a mail and
// marking it unread and read again (Ctrl+U).
TEST_F(MailPane, UnreadCountFollowsReadAndUnreadMarks) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  EXPECT_NE(find(treeWith("frame", "corvex (3)"), "frame", "corvex (3)"), nullptr);
  ASSERT_EQ(atspi({"click", "tovra", "Seed 1"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s));
  EXPECT_NE(find(treeWith("frame", "corvex (2)"), "frame", "corvex (2)"), nullptr);
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+u"}).status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "mark unread msg=", 10s)) << tovra.log();
  EXPECT_NE(find(treeWith("frame", "corvex (3)"), "frame", "corvex (3)"), nullptr);
  // The row speaks its state.
  EXPECT_TRUE(waitFor([&] {
    for (const auto& n : tree())
      if (n.role == "list item" && n.name.starts_with("Seed 1") && n.name.ends_with(", ungelesen")) return true;
    return false;
  }));
  ASSERT_EQ(atspi({"press", "tovra", "✉ Gelesen"}).status, 0);
  EXPECT_NE(find(treeWith("frame", "corvex (2)"), "frame", "corvex (2)"), nullptr);
  closeGracefully();
}

// A contact whose key field holds the sender's key (upper case, spaced) names
// the sender in the list; Ctrl+F finds a mail by a word of its body only.
TEST_F(MailPane, SenderNamesAndSearchByBody) {
  testrelay::Relay relay;
  ASSERT_EQ(seedWorkspace(relay).status, 0);
  auto pub = testproc::run({e2e::kBin + "/tovra-cli", "key", "pub", "--keyfile", relay.dir() + "/keys/alice.pem"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  std::string key = std::string(base::trimSpace(pub.out));
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key.insert(20, " ");
  auto add = testproc::run({e2e::kBin + "/tovra-cli", "--config", relay.dir() + "/demo.json", "contact", "add", "--name",
                            "Alice Beispiel", "--pubkey", key});
  ASSERT_EQ(add.status, 0) << add.err;
  auto& tovra = startSeeded(relay);

  EXPECT_TRUE(waitFor([&] {
    int named = 0;
    for (const auto& n : tree())
      if (n.role == "list item" && (n.name.starts_with("Seed 1") || n.name.starts_with("Seed 3")) &&
          n.name.find(", Alice Beispiel · ") != std::string::npos)
        named++;
    return named == 2;
  })) << listing(tree());
  // Bob is not in the address book: his short key stays.
  EXPECT_TRUE(waitFor([&] {
    for (const auto& n : tree())
      if (n.role == "list item" && n.name.starts_with("Seed 2") && n.name.find("… · ") != std::string::npos) return true;
    return false;
  }));

  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+f"}).status, 0);
  ASSERT_EQ(atspi({"keys", "tovra", "g", "e", "t", "i", "p", "p", "t"}).status, 0);
  EXPECT_TRUE(listShows({"Seed 1"}));
  ASSERT_EQ(atspi({"keys", "tovra", "Escape"}).status, 0);
  EXPECT_TRUE(listShows({"Seed 1", "Seed 2", "Seed 3"}));
  EXPECT_EQ(e2e::countOf(tovra.log(), "openMail "), 0) << tovra.log();
  closeGracefully();
}

// Ctrl+R on an open mail: the compose window holds the quoted original, and
// the reply sent from it reaches the sender with the quote.
TEST_F(MailPane, ReplyQuotesTheOriginalAndReachesTheSender) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  ASSERT_TRUE(listShows({"Seed 1", "Seed 2", "Seed 3"}));
  ASSERT_EQ(atspi({"click", "tovra", "Seed 1"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 10s));
  ASSERT_EQ(atspi({"keys", "tovra", "ctrl+r"}).status, 0);
  ASSERT_EQ(atspi({"press", "tovra", "Senden"}).status, 0) << listing(tree());
  ASSERT_TRUE(e2e::waitForLog(tovra, "send ok", 60s)) << tovra.log();

  const std::string alice = relay.dir() + "/alice.json";
  std::string id;
  for (int i = 0; i < 40 && id.empty(); ++i) {
    auto inbox = testproc::run({e2e::kBin + "/tovra-cli", "--config", alice, "inbox", "--json"});
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    for (const auto& m : nlohmann::json::parse(inbox.out))
      if (m.value("subject", "") == "Re: Seed 1 – Willkommen (Text)") id = m["msg_id"];
    if (id.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(id.empty());
  auto read = testproc::run({e2e::kBin + "/tovra-cli", "--config", alice, "read", id});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find(" schrieb "), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\n> willkommen bei tovra. Diese Mail ist reiner Text"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\n> erscheinen hier genau so"), std::string::npos) << read.out;
  closeGracefully();
}

// A notification's click runs the application action "app.open-mail" with the
// mail's id: the window opens that mail.
TEST_F(MailPane, OpenMailActionOpensTheMailByItsID) {
  testrelay::Relay relay;
  auto& tovra = startSeeded(relay);
  auto inbox = testproc::run({e2e::kBin + "/tovra-cli", "--config", relay.dir() + "/demo.json", "inbox", "--json"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  std::string id;
  for (const auto& m : nlohmann::json::parse(inbox.out))
    if (m.value("subject", "").starts_with("Seed 3")) id = m["msg_id"];
  ASSERT_FALSE(id.empty()) << inbox.out;
  auto call = testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.corvex.Tovra",
                             "--object-path", "/org/corvex/Tovra", "--method", "org.gtk.Actions.Activate", "open-mail",
                             "[<'" + id + "'>]", "{}"});
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_TRUE(e2e::waitForLog(tovra, "openMail seq=", 10s)) << tovra.log();
  EXPECT_NE(tovra.log().find("msg=" + id.substr(0, 12) + "… subj=\"Seed 3"), std::string::npos) << tovra.log();
  closeGracefully();
}

// Every button of every page reachable from the sidebar lies inside the
// window, at the default size and at 800×600.
TEST_F(MailPane, EveryButtonOfEveryPageLiesInsideTheWindow) {
  testrelay::Relay relay;
  startSeeded(relay);
  ASSERT_NE(find(treeWith("push button", "✏️ Schreiben"), "push button", "✏️ Schreiben"), nullptr);
  // A mail open, so the reader's action row is there.
  ASSERT_EQ(atspi({"click", "tovra", "Seed 1"}).status, 0);
  std::this_thread::sleep_for(1s);
  const char* pages[] = {"📥 Posteingang", "📤 Gesendet", "📝 Entwürfe", "📇 Adressbuch", "🗂 Laufwerk",
                         "⚙ Einstellungen"};
  for (auto [w, h] : {std::pair{1200, 760}, std::pair{800, 600}}) {
    auto resize = testproc::run({"/usr/bin/xdotool", "search", "--name", "^corvex", "windowsize", "%@",
                                 std::to_string(w), std::to_string(h)},
                                "", {{"DISPLAY", xvfb_.display()}});
    ASSERT_EQ(resize.status, 0) << resize.err;
    auto query = [&] {
      std::vector<nlohmann::json> buttons;
      auto out = atspi({"buttons", "tovra"});
      std::size_t start = 0;
      while (start < out.out.size()) {
        auto end = out.out.find('\n', start);
        if (end == std::string::npos) end = out.out.size();
        auto j = nlohmann::json::parse(out.out.substr(start, end - start), nullptr, false);
        if (j.is_object()) buttons.push_back(j);
        start = end + 1;
      }
      return buttons;
    };
    // The frame is the window without the margin its client-side shadow takes.
    ASSERT_TRUE(waitFor([&] {
      auto b = query();
      return !b.empty() && b[0]["frame"].is_array() && std::abs(b[0]["frame"][2].get<int>() - w) <= 40 &&
             std::abs(b[0]["frame"][3].get<int>() - h) <= 40;
    }));
    // GTK reports a hidden page's buttons where they were when it was last
    // shown: every page is laid out at this size once before any is judged.
    for (const char* page : pages) {
      ASSERT_EQ(atspi({"press", "tovra", page}).status, 0);
      std::this_thread::sleep_for(700ms);
    }
    for (const char* const& page : pages) {
      SCOPED_TRACE(std::string(page) + " at " + std::to_string(w) + "x" + std::to_string(h));
      ASSERT_EQ(atspi({"press", "tovra", page}).status, 0);
      std::this_thread::sleep_for(1s);
      screenshot("page-" + std::to_string(&page - pages) + "-" + std::to_string(w) + ".png");
      const auto buttons = query();
      ASSERT_FALSE(buttons.empty());
      // The page fits: the window did not have to grow for it.
      EXPECT_LE(buttons[0]["frame"][2].get<int>(), w + 40) << buttons[0].dump();
      EXPECT_LE(buttons[0]["frame"][3].get<int>(), h + 40) << buttons[0].dump();
      for (const auto& b : buttons) {
        const auto& f = b["frame"];
        const int fx = f[0], fy = f[1], fw = f[2], fh = f[3];
        const int x = b["x"], y = b["y"], bw = b["w"], bh = b["h"];
        EXPECT_TRUE(x >= fx && y >= fy && x + bw <= fx + fw && y + bh <= fy + fh) << b.dump();
      }
    }
  }
  closeGracefully();
}

}  // namespace
