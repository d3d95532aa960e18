/*
 * Checks base/file: reading, writing, creating directories, renaming, reading a descriptor to its
 * end, finding $HOME, and the lexical path helpers cleanPath, joinPath and dirName. Failures must
 * carry messages of the form "op path: reason". A missing path must match ErrNotExist, and other
 * failures must not. The FileTest fixture gives each test a fresh directory and a fixed umask, so
 * the file modes the tests expect hold.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using base::Bytes;

// A fresh directory under /tmp and a known umask for each test.
class FileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory. umask(022) both sets
  // the mask that the mode tests rely on and returns the previous mask, which is kept for
  // restoring.
  void SetUp() override {
    char tmpl[] = "/tmp/tovra-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = ::umask(022);
  }
  // The umask is restored before removal. The error_code overload keeps a failed clean-up from
  // throwing out of TearDown.
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // Returns the permission bits, including setuid, setgid and sticky. It returns 0 when stat
  // fails, so a 0 in these tests means the path does not exist.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FileTest, ReadMissingFile) {
  std::string p = at("nope.json");
  auto r = base::readFile(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + p + ": no such file or directory");
  EXPECT_TRUE(base::is(r.error(), base::ErrNotExist));
}

// A directory opens fine but fails on read. The message therefore names "read", and the error is
// not classed as not-existing.
TEST_F(FileTest, ReadDirectoryIsNotMissing) {
  auto r = base::readFile(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(base::is(r.error(), base::ErrNotExist));
}

TEST_F(FileTest, WriteThenReadBack) {
  std::string p = at("data.bin");
  Bytes big(200000);  // more than one read buffer
  // The multiplication is truncated to a byte, giving a repeating but non-constant pattern to
  // catch misplaced chunks.
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(base::writeFile(p, big, 0600).has_value());
  auto r = base::readFile(p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, big);
  auto text = base::readFileText(p);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, base::toString(big));

  // Rewriting truncates.
  ASSERT_TRUE(base::writeFile(p, base::asBytes("short"), 0600).has_value());
  EXPECT_EQ(base::toString(*base::readFile(p)), "short");
  // Writing zero bytes leaves an existing, empty file, and reading it succeeds with no data rather
  // than failing.
  ASSERT_TRUE(base::writeFile(p, Bytes{}, 0600).has_value());
  EXPECT_TRUE(base::readFile(p)->empty());
}

// A pipe has no size to read ahead of time: the buffer must grow past its first guess.
TEST_F(FileTest, ReadsAFileOfUnknownSizeToItsEnd) {
  std::string p = at("fifo");
  // Opening a FIFO blocks until the other end is opened. The writer therefore runs on its own
  // thread while this thread opens and reads.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  Bytes big(300000);
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The write result is discarded; only what the reader receives is checked.
  std::thread writer([&] { (void)base::writeFile(p, big, 0600); });
  auto r = base::readFile(p);
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, big);
}

TEST_F(FileTest, WriteFileModes) {
  struct Case {
    const char* name;
    mode_t mode, want;
  };
  // The requested mode is filtered by the umask of 022 set in SetUp, so 0666 becomes 0644 and 0600
  // stays 0600.
  const Case cases[] = {{"saved.pdf", 0600, 0600}, {"shared.txt", 0644, 0644}, {"masked.txt", 0666, 0644}};
  for (const auto& c : cases) {
    std::string p = at(c.name);
    ASSERT_TRUE(base::writeFile(p, base::asBytes("x"), c.mode).has_value()) << c.name;
    EXPECT_EQ(modeOf(p), c.want) << c.name;
  }
}

// A missing parent directory yields the same "open" error, classed as ErrNotExist, as a missing
// file.
TEST_F(FileTest, WriteIntoMissingDirectory) {
  std::string p = at("no/such/file");
  auto r = base::writeFile(p, base::asBytes("x"), 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + p + ": no such file or directory");
  EXPECT_TRUE(base::is(r.error(), base::ErrNotExist));
}

TEST_F(FileTest, MakeDirsCreatesParentsWithMode) {
  // Each newly created level, parents included, gets the requested mode.
  ASSERT_TRUE(base::makeDirs(at("cfg/corvex"), 0700).has_value());
  EXPECT_EQ(modeOf(at("cfg")), 0700);
  EXPECT_EQ(modeOf(at("cfg/corvex")), 0700);

  // A trailing slash is accepted and all four levels are created with 0755.
  ASSERT_TRUE(base::makeDirs(at("dl/a/b/c/"), 0755).has_value());
  for (const char* d : {"dl", "dl/a", "dl/a/b", "dl/a/b/c"}) EXPECT_EQ(modeOf(at(d)), 0755) << d;

  // Existing directories keep their mode; new ones below get the requested one.
  ASSERT_TRUE(base::makeDirs(at("cfg/corvex/sub"), 0755).has_value());
  EXPECT_EQ(modeOf(at("cfg/corvex")), 0700);
  EXPECT_EQ(modeOf(at("cfg/corvex/sub")), 0755);

  // Lexical clean-up happens first.
  ASSERT_TRUE(base::makeDirs(at("x/../y//z/."), 0755).has_value());
  EXPECT_EQ(modeOf(at("y/z")), 0755);
  EXPECT_EQ(modeOf(at("x")), 0);

  // A directory that already exists is not an error.
  ASSERT_TRUE(base::makeDirs(dir_, 0700).has_value());  // already there
}

TEST_F(FileTest, MakeDirsThroughAFile) {
  ASSERT_TRUE(base::writeFile(at("file"), base::asBytes("x"), 0600).has_value());
  // Whether the target is the file itself or lies below it, the error names the regular file as
  // "not a directory".
  for (const char* rel : {"file", "file/sub", "file/sub/deeper"}) {
    auto r = base::makeDirs(at(rel), 0755);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().message(), "mkdir " + at("file") + ": not a directory") << rel;
  }
}

TEST_F(FileTest, RenameFile) {
  ASSERT_TRUE(base::writeFile(at("config.json.tmp"), base::asBytes("{}"), 0600).has_value());
  ASSERT_TRUE(base::renameFile(at("config.json.tmp"), at("config.json")).has_value());
  EXPECT_EQ(base::toString(*base::readFile(at("config.json"))), "{}");
  EXPECT_FALSE(base::readFile(at("config.json.tmp")).has_value());

  // The failure message names both paths, source first.
  auto r = base::renameFile(at("gone"), at("there"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "rename " + at("gone") + " " + at("there") + ": no such file or directory");
  EXPECT_TRUE(base::is(r.error(), base::ErrNotExist));
}

// readAll reads a descriptor until end of stream.
TEST(ReadAll, ReadsAStreamToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "line one\nline two\n";
  // The write end is closed before reading, so readAll sees end of file instead of blocking.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto r = base::readAll(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(base::toString(*r), text);
}

// The previous HOME value, or its absence, is saved here and put back at the end.
TEST(HomeDir, FromEnvironment) {
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;

  ::setenv("HOME", "/home/alice", 1);
  auto ok = base::homeDir();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "/home/alice");

  // An unset HOME and an empty HOME fail alike with the same message.
  for (bool unset : {true, false}) {
    if (unset) ::unsetenv("HOME");
    else ::setenv("HOME", "", 1);
    auto r = base::homeDir();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "$HOME is not defined");
  }

  if (saved) ::setenv("HOME", saved->c_str(), 1);
  else ::unsetenv("HOME");
}

// Go's filepath.Clean test table (Unix part).
TEST(CleanPath, MatchesGoFilepathClean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Examples: "abc/def/../../.." becomes ".." because leading ".." of a relative path are kept,
  // while "/../abc" becomes "/abc" because the parent of the root is the root. "" becomes ".".
  const Case cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cleanPath(c.in), c.want) << '"' << c.in << '"';
}

// joinPath puts a slash between the parts and cleans the result. A leading slash on the second
// part does not restart at the root, so "/home/alice/" and "/keys/alice.pem" give
// "/home/alice/keys/alice.pem". Empty parts vanish.
TEST(JoinPath, JoinsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"/home/alice", ".config/corvex/config.json", "/home/alice/.config/corvex/config.json"},
      {"/home/alice/", "/keys/alice.pem", "/home/alice/keys/alice.pem"},
      {"a", "../b", "b"},
      {"/a", "../../b", "/b"},
      {"", "b/./c", "b/c"},
      {"a//", "", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// dirName drops the last element and cleans what remains. "x/" gives "x" because the last element
// is empty, "/." gives "/", and a path without a slash gives ".".
TEST(DirName, LikeGoFilepathDir) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
      {"/home/alice/Downloads/file.pdf", "/home/alice/Downloads"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dirName(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
