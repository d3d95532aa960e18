// The drive page of the real tovra under Xvfb against a real relay, driven with
// the pointer through the session's AT-SPI bus, while tovra-cli acts as a second
// device of the same account (its own local state directory).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/e2e/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Node {
  std::string role, name;
};

class DrivePage : public e2e::Desktop {
 protected:
  void SetUp() override {
    auto env = testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.UpdateActivationEnvironment",
                              "{'DISPLAY': '" + xvfb_.display() + "'}"});
    ASSERT_EQ(env.status, 0) << env.err;
    auto seeded = seedWorkspace(relay_);
    ASSERT_EQ(seeded.status, 0) << seeded.err;
  }

  testproc::Output atspi(std::vector<std::string> args, const std::string& script = "atspi.py") {
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/" + script});
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }

  std::vector<Node> tree() {
    auto out = atspi({"dump", "tovra"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<Node> nodes;
    std::istringstream in(out.out);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) nodes.push_back({j["role"], j["name"]});
    }
    return nodes;
  }

  static bool has(const std::vector<Node>& nodes, const std::string& role, const std::string& prefix) {
    for (const auto& n : nodes)
      if (n.role == role && n.name.starts_with(prefix)) return true;
    return false;
  }

  static std::string listing(const std::vector<Node>& nodes) {
    std::string s;
    for (const auto& n : nodes) s += n.role + " | " + n.name + "\n";
    return s;
  }

  // Waits until every prefix in want is a list item and none in gone is.
  bool listShows(const std::vector<std::string>& want, const std::vector<std::string>& gone,
                 std::chrono::seconds limit, std::string* seen) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nodes = tree();
      bool ok = true;
      for (const auto& w : want) ok = ok && has(nodes, "list item", w);
      for (const auto& g : gone) ok = ok && !has(nodes, "list item", g);
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= end) {
        *seen = listing(nodes);
        return false;
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  // tovra-cli as a second device of the desktop's account.
  testproc::Output cli(std::vector<std::string> args) {
    args.insert(args.begin(), {e2e::kBin + "/tovra-cli", "--config", relay_.dir() + "/demo.json"});
    return testproc::run(args, "", {{"QUORV_KEYPASS", "\x01unset"}, {"TOVRA_CLI_VERBOSE", "\x01unset"}});
  }

  // Runs a cli command that prints an id; the id.
  std::string cliID(std::vector<std::string> args) {
    auto out = cli(args);
    EXPECT_EQ(out.status, 0) << out.err;
    std::string id = out.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    EXPECT_EQ(id.size(), 16u) << out.out << out.err;
    return id;
  }

  std::string localFile(const std::string& name, std::size_t size, char fill) {
    const std::string path = home_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }

  e2e::Child& startOnDrive() {
    auto& tovra = startTovra(relay_.dir() + "/demo.json", {});
    EXPECT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
    EXPECT_TRUE(e2e::waitForLog(tovra, "neu: ", 60s, 3));
    EXPECT_EQ(atspi({"press", "tovra", "🗂 Laufwerk"}).status, 0);
    return tovra;
  }

  // Clicks the first list item whose name starts with prefix and returns the id
  // of the entry the page then shows, from its log line.
  std::string clickRow(e2e::Child& tovra, const std::string& prefix) {
    const std::string marker = "drive open id=";
    const int before = e2e::countOf(tovra.log(), marker);
    auto click = atspi({"click", "tovra", prefix});
    EXPECT_EQ(click.status, 0) << click.err;
    if (!e2e::waitForLog(tovra, marker, 20s, before + 1)) return "(no log line)";
    auto lines = e2e::linesWith(tovra.log(), marker);
    const std::string& last = lines.back();
    auto p = last.find(marker) + marker.size();
    return last.substr(p, last.find(' ', p) - p);
  }

  void expectButtonsInside(const std::string& size) {
    std::vector<std::string> args{"/usr/bin/python3", e2e::kSource + "/tests/e2e/atspi_drive.py", "bounds", "tovra"};
    for (const char* b : {"Eine Ebene höher", "Zum obersten Ordner", "📤 Datei hochladen", "＋ Ordner", "📂 Öffnen",
                          "⬇ Herunterladen", "✏️ Umbenennen", "➜ Verschieben nach…", "Aus dem Laufwerk löschen"})
      args.push_back(b);
    auto out = testproc::run(args, "",
                             {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                              {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
    EXPECT_EQ(out.status, 0) << size << "\n" << out.out << out.err;
  }

  // The blob files the relay holds.
  std::set<std::string> blobFiles() {
    std::set<std::string> out;
    const std::string dir = relay_.db() + ".blobs";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 64) out.insert(name);
    }
    return out;
  }

  long usedBytes() {
    auto out = cli({"drive", "usage"});
    EXPECT_EQ(out.status, 0) << out.err;
    // "belegt N von M Bytes"
    auto p = out.out.find("belegt ");
    if (p == std::string::npos) return -1;
    return std::stol(out.out.substr(p + 7));
  }

  testrelay::Relay relay_;
};

TEST_F(DrivePage, SecondDeviceChangesShowAndEachRowOpensItsOwnEntry) {
  const std::string a = cliID({"drive", "put", localFile("a.txt", 10, 'a')});
  const std::string b = cliID({"drive", "put", localFile("b.txt", 20, 'b')});
  const std::string c = cliID({"drive", "put", localFile("c.txt", 30, 'c')});
  const std::string folder = cliID({"drive", "mkdir", "Ordner"});

  auto& tovra = startOnDrive();
  std::string seen;
  ASSERT_TRUE(listShows({"📁 Ordner", "📄 a.txt, 10 B", "📄 b.txt, 20 B", "📄 c.txt, 30 B"}, {}, 30s, &seen)) << seen;
  // The pointer passing over the rows opens nothing.
  ASSERT_EQ(atspi({"hover", "tovra", "📄 "}).status, 0);
  EXPECT_EQ(e2e::countOf(tovra.log(), "drive open id="), 0);
  EXPECT_EQ(clickRow(tovra, "📄 a.txt"), a);
  EXPECT_EQ(clickRow(tovra, "📄 c.txt"), c);
  // A folder row is chosen like a file: it shows its details, it is not entered.
  EXPECT_EQ(clickRow(tovra, "📁 Ordner"), folder);
  EXPECT_EQ(e2e::countOf(tovra.log(), "drive ordner id=" + folder), 0);

  // The other device renames a (now sorting last), deletes b and uploads d.
  ASSERT_EQ(cli({"drive", "mv", a, "z.txt"}).status, 0);
  ASSERT_EQ(cli({"drive", "rm", b}).status, 0);
  const std::string d = cliID({"drive", "put", localFile("d.txt", 40, 'd')});
  // F5: the app's own poll, at once instead of within the minute.
  ASSERT_EQ(atspi({"keys", "tovra", "F5"}).status, 0);
  ASSERT_TRUE(listShows({"📄 z.txt, 10 B", "📄 d.txt, 40 B", "📄 c.txt"}, {"📄 a.txt", "📄 b.txt"}, 90s, &seen))
      << seen << tovra.log();
  // Every row opens the entry it shows, wherever the rows moved.
  EXPECT_EQ(clickRow(tovra, "📄 z.txt"), a);
  EXPECT_EQ(clickRow(tovra, "📄 c.txt"), c);
  EXPECT_EQ(clickRow(tovra, "📄 d.txt"), d);

  // Into the (empty) folder and up one level again.
  EXPECT_EQ(clickRow(tovra, "📁 Ordner"), folder);
  ASSERT_EQ(atspi({"press", "tovra", "📂 Öffnen"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive ordner id=" + folder, 20s));
  auto nodes = tree();
  for (int i = 0; i < 20 && !has(nodes, "label", "Dieser Ordner ist leer"); i++) {
    std::this_thread::sleep_for(500ms);
    nodes = tree();
  }
  EXPECT_TRUE(has(nodes, "label", "Dieser Ordner ist leer")) << listing(nodes);
  ASSERT_EQ(atspi({"press", "tovra", "Eine Ebene höher"}).status, 0);
  ASSERT_TRUE(listShows({"📁 Ordner", "📄 z.txt"}, {}, 20s, &seen)) << seen;

  // Moves: z.txt through the folder chooser, c.txt dragged onto the folder row.
  EXPECT_EQ(clickRow(tovra, "📄 z.txt"), a);
  ASSERT_EQ(atspi({"press", "tovra", "➜ Verschieben nach…"}).status, 0);
  ASSERT_EQ(atspi({"press", "tovra", "📁 /Ordner"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive move id=" + a + " nach=" + folder, 20s));
  ASSERT_EQ(atspi({"drag", "tovra", "📄 c.txt", "📁 Ordner"}, "atspi_drive.py").status, 0);
  EXPECT_TRUE(e2e::waitForLog(tovra, "drive move id=" + c + " nach=" + folder, 20s));
  EXPECT_TRUE(listShows({"📁 Ordner", "📄 d.txt"}, {"📄 z.txt", "📄 c.txt"}, 20s, &seen)) << seen;
  // The other device sees both in the folder once the push went out.
  std::string inside;
  for (int i = 0; i < 60; i++) {
    inside = cli({"drive", "ls", folder}).out;
    if (inside.find(a) != std::string::npos && inside.find(c) != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(inside.find(a + "  f  10  z.txt"), std::string::npos) << inside;
  EXPECT_NE(inside.find(c + "  f  30  c.txt"), std::string::npos) << inside;

  EXPECT_EQ(e2e::countOf(tovra.log(), "Gtk-CRITICAL"), 0) << tovra.log();

  // Every button of the page lies inside the window at the default size, and
  // in a window 600 px high where the page is about 400 px wide (less than the
  // page gets in a window 800 px wide once no mail list stands beside it).
  screenshot("drive-1200x760.png");
  expectButtonsInside("1200x760");
  auto resize = testproc::run({"/usr/bin/xdotool", "search", "--name", "corvex", "windowsize", "1000", "600"}, "",
                              {{"DISPLAY", xvfb_.display()}});
  ASSERT_EQ(resize.status, 0) << resize.err;
  std::this_thread::sleep_for(2s);
  screenshot("drive-1000x600.png");
  expectButtonsInside("1000x600");
  closeGracefully();
}

// A file dragged from another program onto the page is uploaded into the
// folder shown.
TEST_F(DrivePage, FileDroppedFromOutsideIsUploaded) {
  const std::string folder = cliID({"drive", "mkdir", "Ablage"});
  auto& tovra = startOnDrive();
  std::string seen;
  ASSERT_TRUE(listShows({"📁 Ablage"}, {}, 30s, &seen)) << seen;
  EXPECT_EQ(clickRow(tovra, "📁 Ablage"), folder);
  ASSERT_EQ(atspi({"press", "tovra", "📂 Öffnen"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive ordner id=" + folder, 20s));

  const std::string path = localFile("abgelegt.txt", 1234, 'x');
  e2e::Child source({"/usr/bin/python3", e2e::kSource + "/tests/e2e/file_drag_source.py", path},
                    {{"DISPLAY", xvfb_.display()}, {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}, {"NO_AT_BRIDGE", "1"}},
                    home_.path() + "/drag-source.log");
  ASSERT_TRUE(e2e::waitForLog(source, "ready", 30s)) << source.log();
  std::this_thread::sleep_for(1s);
  // The source window opens at the top left, over tovra's corner; the drop
  // lands on the page's empty folder view.
  auto drag = testproc::run({"/usr/bin/xdotool", "mousemove", "60", "30", "sleep", "0.3", "mousedown", "1", "sleep",
                             "0.3", "mousemove", "120", "60", "sleep", "0.2", "mousemove", "400", "300", "sleep", "0.2",
                             "mousemove", "880", "420", "sleep", "0.3", "mousemove", "890", "430", "sleep", "0.5",
                             "mouseup", "1"},
                            "", {{"DISPLAY", xvfb_.display()}});
  ASSERT_EQ(drag.status, 0) << drag.err;
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive upload ok id=", 30s)) << tovra.log() << source.log();
  auto line = e2e::linesWith(tovra.log(), "drive upload ok id=").back();
  EXPECT_NE(line.find("name=\"abgelegt.txt\""), std::string::npos) << line;
  ASSERT_TRUE(listShows({"📄 abgelegt.txt, 1.2 kB"}, {}, 20s, &seen)) << seen;
  std::string inside;
  for (int i = 0; i < 60 && inside.find("abgelegt.txt") == std::string::npos; i++) {
    inside = cli({"drive", "ls", folder}).out;
    if (inside.find("abgelegt.txt") == std::string::npos) std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(inside.find("  f  1234  abgelegt.txt"), std::string::npos) << inside;
  source.Kill();
  EXPECT_EQ(e2e::countOf(tovra.log(), "Gtk-CRITICAL"), 0) << tovra.log();
  closeGracefully();
}

TEST_F(DrivePage, FolderDeletedWithEverythingInItReleasesItsBlobs) {
  const auto blobsBefore = blobFiles();
  const std::string proj = cliID({"drive", "mkdir", "Projekt"});
  const std::string sub = cliID({"drive", "mkdir", "Unter", "--parent", proj});
  cliID({"drive", "put", localFile("notiz.txt", 2000, 'n'), "--parent", proj});
  // Two chunks: more than one blob to release for this file.
  cliID({"drive", "put", localFile("gross.bin", 1500 * 1024, 'g'), "--parent", sub});
  const std::string keep = cliID({"drive", "put", localFile("bleibt.txt", 50, 'k')});
  std::set<std::string> blobsOfTree;
  for (const auto& s : blobFiles())
    if (!blobsBefore.contains(s)) blobsOfTree.insert(s);
  // notiz: chunk + manifest; gross: two chunks + manifest; bleibt: chunk + manifest.
  ASSERT_EQ(blobsOfTree.size(), 7u);
  const long usedBefore = usedBytes();

  auto& tovra = startOnDrive();
  std::string seen;
  ASSERT_TRUE(listShows({"📁 Projekt", "📄 bleibt.txt"}, {}, 30s, &seen)) << seen;
  EXPECT_EQ(clickRow(tovra, "📁 Projekt"), proj);
  ASSERT_EQ(atspi({"press", "tovra", "Aus dem Laufwerk löschen"}).status, 0);
  // The question names what goes before anything goes.
  auto nodes = tree();
  for (int i = 0; i < 20 && !has(nodes, "push button", "🗑 Alles löschen"); i++) {
    std::this_thread::sleep_for(500ms);
    nodes = tree();
  }
  ASSERT_TRUE(has(nodes, "push button", "🗑 Alles löschen")) << listing(nodes);
  EXPECT_TRUE(has(nodes, "label", "🗑 „Projekt“ und alles darin entfernen? 2 Dateien und 2 Ordner, zusammen"))
      << listing(nodes);
  for (const char* path : {"Projekt / notiz.txt", "Projekt / Unter /", "Projekt / Unter / gross.bin", "Projekt /"}) {
    const bool listed = std::any_of(nodes.begin(), nodes.end(),
                                    [&](const Node& n) { return n.role == "label" && n.name == path; });
    EXPECT_TRUE(listed) << path << "\n" << listing(nodes);
  }
  EXPECT_EQ(e2e::countOf(tovra.log(), "drive delete id="), 0);
  ASSERT_EQ(atspi({"press", "tovra", "🗑 Alles löschen"}).status, 0);
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive delete id=" + proj + " dateien=2", 20s));

  // The tombstones are pushed, then the blobs of both files released.
  std::set<std::string> left;
  for (int i = 0; i < 120; i++) {
    left.clear();
    const auto now = blobFiles();
    for (const auto& s : blobsOfTree)
      if (now.contains(s)) left.insert(s);
    if (left.size() == 2) break;
    std::this_thread::sleep_for(500ms);
  }
  // Only bleibt.txt's chunk and manifest are left of the seven.
  EXPECT_EQ(left.size(), 2u) << tovra.log();
  for (const auto& s : blobsOfTree) {
    if (left.contains(s)) continue;
    auto got = cli({"blob", "get", s});
    EXPECT_NE(got.status, 0) << s;
    EXPECT_NE(got.err.find("404"), std::string::npos) << got.err;
  }
  EXPECT_LT(usedBytes(), usedBefore);

  // The other device sees the document: the folder and its content are gone.
  auto ls = cli({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out.find("Projekt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(keep), std::string::npos) << ls.out;
  for (const std::string& id : {proj, sub}) {
    auto inside = cli({"drive", "ls", id});
    EXPECT_EQ(inside.out, "") << id;
  }
  ASSERT_TRUE(listShows({"📄 bleibt.txt"}, {"📁 Projekt"}, 20s, &seen)) << seen;

  // A purchase the balance cannot pay: the reason stands in full on the page.
  // (The demo account has 1520 sats; a tier costs 1000.)
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(atspi({"press", "tovra", "＋ 1 GB für 1000 sats"}).status, 0);
    // The message dialog's buttons speak their label twice.
    ASSERT_EQ(atspi({"press", "tovra", "Okay Okay"}).status, 0);
    if (round == 0) std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(e2e::waitForLog(tovra, "fehler: Guthaben unzureichend", 30s)) << tovra.log();
  EXPECT_EQ(e2e::countOf(tovra.log(), "fehler: "), 1) << tovra.log();
  nodes = tree();
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const Node& n) {
    return n.role == "label" &&
           n.name == "Fehler: Guthaben unzureichend: POST /v1/drive/buy: 402 insufficient balance: tier costs 1000 sats";
  })) << listing(nodes);
  EXPECT_EQ(e2e::countOf(tovra.log(), "Gtk-CRITICAL"), 0) << tovra.log();
  closeGracefully();
}

}  // namespace
