// The walk through the address book, the drive and the settings end to end: the
// demo workspace's second device (tovra-cli as "demo") puts "pwa-reply.bin" into
// the drive, the desktop client seeds contacts, folders and an upload through its
// own code paths, checks the download against the hash it was given, and tovra-cli
// afterwards sees what the desktop pushed.
//
// Both cases write the fixed /tmp/m3-desktop-download.sha, so CTest runs them
// one at a time (RESOURCE_LOCK in CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/e2e/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;

using e2e::Desktop;
using e2e::kBin;
using e2e::sha256Hex;

const std::string kZufall = "/tmp/m3-zufall.bin";
const std::string kShaFile = "/tmp/m3-desktop-download.sha";

// Random bytes written beside path and renamed over it, so whatever was left at
// the fixed name (a file of an earlier run, a link) is replaced, not written through.
std::string writeRandomFile(const std::string& path, std::size_t n) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  std::string tmp = path + "." + std::to_string(getpid());
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::rename(tmp, path);
  return bytes;
}

struct DriveRow {
  std::string id, kind, size, name;
};

// `drive ls` prints "ID  KIND  SIZE  NAME" per entry.
std::vector<DriveRow> parseDriveLs(const std::string& out) {
  std::vector<DriveRow> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    DriveRow r;
    std::size_t p = 0;
    for (std::string* field : {&r.id, &r.kind, &r.size}) {
      auto sep = line.find("  ", p);
      if (sep == std::string::npos) return rows;
      *field = line.substr(p, sep - p);
      p = sep + 2;
    }
    r.name = line.substr(p);
    rows.push_back(r);
  }
  return rows;
}

std::vector<DriveRow> named(const std::vector<DriveRow>& rows, const std::string& name) {
  std::vector<DriveRow> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), [&](const DriveRow& r) { return r.name == name; });
  return out;
}

class M3Walk : public Desktop {
 protected:
  void SetUp() override {
    auto seeded = seedWorkspace(relay_);
    ASSERT_EQ(seeded.status, 0) << seeded.err << "\nrelay log:\n" << relay_.log();
    pwa_ = relay_.dir() + "/files/pwa-reply.bin";
    // The hash the script recorded for `make run` is the file's.
    expectSha_ = testrelay::readFileText(relay_.dir() + "/pwa-reply.sha256");
    ASSERT_EQ(expectSha_, sha256Hex(pwa_) + "\n");
    expectSha_.pop_back();
    std::filesystem::remove(kShaFile);
  }

  // tovra-cli as the desktop's own account, a second device of it.
  testproc::Output cli(std::vector<std::string> args) {
    args.insert(args.begin(), {kBin + "/tovra-cli", "--config", relay_.dir() + "/demo.json"});
    return testproc::run(args, "", {{"QUORV_KEYPASS", "\x01unset"}, {"TOVRA_CLI_VERBOSE", "\x01unset"}});
  }

  // After the step's log line, give the page time to paint, then take it.
  void shotAfter(e2e::Child& tovra, const std::string& step, std::chrono::milliseconds settle,
                 const std::string& name) {
    ASSERT_TRUE(e2e::waitForLog(tovra, step, 60s)) << step;
    std::this_thread::sleep_for(settle);
    screenshot(name);
  }

  testrelay::Relay relay_;
  std::string pwa_;
  std::string expectSha_;
};

TEST_F(M3Walk, SeedsContactsFoldersAndUploadAndChecksTheDownload) {
  const std::string zufall = writeRandomFile(kZufall, 200 * 1024 + 17);
  const auto pwaSize = std::filesystem::file_size(pwa_);

  auto& tovra = startTovra(relay_.dir() + "/demo.json",
                           {{"TOVRA_DEMO", "1"}, {"TOVRA_M3DEMO", "1"}, {"TOVRA_M3EXPECT_SHA", expectSha_}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  ASSERT_TRUE(e2e::waitForLog(tovra, "m3-demo: säe Kontakt + Laufwerk über die GUI-Pfade"));
  ASSERT_TRUE(e2e::waitForLog(tovra, "m3ev:seed"));
  shotAfter(tovra, "m3ev:ab", 1500ms, "m3-adressbuch.png");
  shotAfter(tovra, "m3ev:drv", 2000ms, "m3-laufwerk.png");
  shotAfter(tovra, "m3ev:cfg", 2000ms, "m3-einstellungen.png");

  // The upload was started by the seeding step, the download by the drive step.
  ASSERT_TRUE(e2e::waitForLog(tovra, "drive upload ok id=", 60s));
  ASSERT_TRUE(e2e::waitForLog(tovra, "m3dl: ", 60s));
  std::string log = tovra.log();
  EXPECT_EQ(e2e::countOf(log, "m3-demo: /tmp/m3-zufall.bin fehlt"), 0);
  auto uploads = e2e::linesWith(log, "drive upload ok id=");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].ends_with(" name=\"m3-zufall.bin\"")) << uploads[0];
  auto checks = e2e::linesWith(log, "m3dl: ");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].ends_with("m3dl: sha256 ok (" + std::to_string(pwaSize) + " bytes aus PWA-Upload)"))
      << checks[0];
  // The steps ran once each and in their order.
  std::size_t at = 0;
  for (const char* step : {"m3ev:seed", "m3ev:ab", "m3ev:drv", "m3ev:cfg"}) {
    EXPECT_EQ(e2e::countOf(log, step), 1) << step;
    auto p = log.find(step);
    EXPECT_TRUE(p != std::string::npos && p >= at) << step;
    if (p != std::string::npos) at = p;
  }

  struct stat st {};
  ASSERT_EQ(lstat(kShaFile.c_str(), &st), 0) << kShaFile;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testrelay::readFileText(kShaFile), expectSha_ + "\n");

  // The shutdown pushes what the walk changed; the other device sees it then.
  closeGracefully();

  auto contacts = cli({"contacts", "--json"});
  ASSERT_EQ(contacts.status, 0) << contacts.err;
  auto list = nlohmann::json::parse(contacts.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << contacts.out;
  std::vector<std::string> ids, names;
  for (const auto& c : list) {
    ids.push_back(c["id"]);
    names.push_back(c["name"]);
  }
  // The walk's two and the two the workspace script added.
  for (const char* id : {"m3demo1", "m3demo2"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id << "\n" << contacts.out;
  for (const char* name : {"Clara Testfall", "Jonas Muster"})
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name << "\n" << contacts.out;

  auto root = cli({"drive", "ls"});
  ASSERT_EQ(root.status, 0) << root.err;
  auto rootRows = parseDriveLs(root.out);
  auto belege = named(rootRows, "belege");
  ASSERT_EQ(belege.size(), 1u) << root.out;
  EXPECT_EQ(belege[0].kind, "d");
  auto pwaRows = named(rootRows, "pwa-reply.bin");
  ASSERT_EQ(pwaRows.size(), 1u) << root.out;
  EXPECT_EQ(pwaRows[0].size, std::to_string(pwaSize));
  // Only the file went into "belege", not into the root.
  EXPECT_TRUE(named(rootRows, "m3-zufall.bin").empty()) << root.out;
  EXPECT_TRUE(named(rootRows, "urlaubsfotos").empty()) << root.out;

  auto inner = cli({"drive", "ls", belege[0].id});
  ASSERT_EQ(inner.status, 0) << inner.err;
  auto innerRows = parseDriveLs(inner.out);
  auto fotos = named(innerRows, "urlaubsfotos");
  ASSERT_EQ(fotos.size(), 1u) << inner.out;
  EXPECT_EQ(fotos[0].kind, "d");
  auto up = named(innerRows, "m3-zufall.bin");
  ASSERT_EQ(up.size(), 1u) << inner.out;
  EXPECT_EQ(up[0].kind, "f");
  EXPECT_EQ(up[0].size, std::to_string(zufall.size()));
  EXPECT_NE(uploads[0].find("id=" + up[0].id + " "), std::string::npos) << uploads[0] << " vs " << up[0].id;

  const std::string out = home_.path() + "/m3-zufall.back";
  auto got = cli({"drive", "get", up[0].id, out});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(testrelay::readFileText(out) == zufall) << "downloaded bytes differ from " << kZufall;

  // The workspace's bookings besides the starting credit: the admin top-up and
  // the postage of the mail "demo" sent.
  auto statement = cli({"statement"});
  ASSERT_EQ(statement.status, 0) << statement.err;
  EXPECT_NE(statement.out.find("⚡ Aufladung · 1000 sats · admin"), std::string::npos) << statement.out;
  EXPECT_NE(statement.out.find(" Porto · "), std::string::npos) << statement.out;
}

// Without the walk the drive step comes after six seconds; a hash that is not the
// file's (here the right one in capitals: the comparison is exact) is reported
// and leaves no evidence file.
TEST_F(M3Walk, WrongExpectedHashIsReportedAndWritesNothing) {
  std::string wrong = expectSha_;
  std::transform(wrong.begin(), wrong.end(), wrong.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(wrong, expectSha_);

  auto& tovra = startTovra(relay_.dir() + "/demo.json", {{"TOVRA_DEMO", "1"}, {"TOVRA_M3EXPECT_SHA", wrong}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  ASSERT_TRUE(e2e::waitForLog(tovra, "m3ev:drv", 60s));
  ASSERT_TRUE(e2e::waitForLog(tovra, "m3dl: ", 60s));
  std::string log = tovra.log();
  auto checks = e2e::linesWith(log, "m3dl: ");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].ends_with("m3dl: MISMATCH got=" + expectSha_ + " want=" + wrong)) << checks[0];
  EXPECT_EQ(e2e::countOf(log, "m3-demo:"), 0);
  EXPECT_EQ(e2e::countOf(log, "m3ev:seed"), 0);
  closeGracefully();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kShaFile))) << kShaFile;
}

}  // namespace
