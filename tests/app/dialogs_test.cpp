// The dialog toolkit's file and identifier helpers, on real files in a
// temporary directory; no display needed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/dialogs.h"
#include "base/bytes.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask of 022 makes the expected modes certain: new directories come out 0755, so a
    // file at 0600 shows the code chose that mode. TearDown restores the old mask.
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/tovra-dialogs-XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl, so dir_ is read from the array after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(oldMask_);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // 07777 keeps the setuid, setgid and sticky bits, so an unexpected special bit also fails a
    // comparison.
    return st.st_mode & 07777;
  }
  static std::string contents(const std::string& p) {
    auto r = base::readFile(p);
    EXPECT_TRUE(r.has_value()) << p;
    // On a failed read the failure is recorded and "" is returned, so the comparison that follows
    // fails as well.
    return r ? base::toString(*r) : "";
  }
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(TempDir, WriteFileAbsCreatesParentsAndPrivateFile) {
  std::string path = dir_ + "/a/b/c/statement.csv";
  ASSERT_TRUE(app::writeFileAbs(path, base::asBytes("zeit;art\n")).has_value());
  EXPECT_EQ(contents(path), "zeit;art\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // Each created parent gets 0755 under the fixture's umask, while the file is 0600.
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(dir_ + d), 0755u) << d;
}

TEST_F(TempDir, WriteFileAbsTruncatesExistingFileAndKeepsItsMode) {
  std::string path = dir_ + "/shared.txt";
  { std::ofstream(path) << "a much longer old content"; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(app::writeFileAbs(path, base::asBytes("neu")).has_value());
  EXPECT_EQ(contents(path), "neu");
  // An existing file keeps its 0644 and loses its longer old content; only a new file is made
  // 0600.
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(TempDir, WriteFileAbsReportsTheSystemError) {
  std::string file = dir_ + "/plain";
  { std::ofstream(file) << "x"; }
  // A plain file where a directory is needed makes the mkdir step fail; the message holds the
  // operation, the path and the system's text.
  auto r = app::writeFileAbs(file + "/sub/out.bin", base::asBytes("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");

  // A directory where the file should go: the open fails with its own text.
  auto r2 = app::writeFileAbs(dir_, base::asBytes("data"));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "open " + dir_ + ": is a directory");
}

TEST_F(TempDir, ReadFileAbs) {
  std::string path = dir_ + "/in.bin";
  // The explicit length keeps the embedded NUL, so the read must return bytes rather than stop at
  // the first zero.
  const std::string data("\x00\x01zwei\xff", 7);
  { std::ofstream(path, std::ios::binary) << data; }
  auto ok = app::readFileAbs(path);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(base::toString(*ok), data);

  auto missing = app::readFileAbs(dir_ + "/fehlt.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/fehlt.txt: no such file or directory");
  // Besides its text, the error carries the kind ErrNotExist for callers that test it.
  EXPECT_TRUE(missing.error().is(base::ErrNotExist));
}

TEST(Basename, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/u/Bilder/foto.jpg", "foto.jpg"},
      {"foto.jpg", "foto.jpg"},
      {"/foto.jpg", "foto.jpg"},
      {"/tmp/ordner/", ""},
      {"", ""},
      {"a/b%20c d.txt", "b%20c d.txt"},
  };
  // A trailing slash yields an empty name, and percent escapes are left as they are.
  for (const auto& c : cases) EXPECT_EQ(app::basename(c.in), c.want) << c.in;
}

TEST(RandID, LowercaseHexOfTwiceTheLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = app::randID(8);
    ASSERT_EQ(id.size(), 16u) << id;
    for (char ch : id) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    seen.insert(id);
  }
  // 64 random bits: a repeat among 50 would mean the source is not random.
  EXPECT_EQ(seen.size(), 50u);
  // n random bytes give 2n hex digits, so 0 gives an empty string.
  EXPECT_EQ(app::randID(0), "");
  EXPECT_EQ(app::randID(3).size(), 6u);
}

}  // namespace
