/*
 * Tests the configuration loader, saver and key-file helpers against real files under a throwaway
 * home directory. For each test the fixture points HOME at a fresh temporary directory and
 * restores it afterwards, so DefaultConfigPath, LoadConfig("") and tilde expansion all resolve
 * inside that directory. Tests write JSON with the write helper, load it, and check either the
 * parsed fields or the exact error text. Save is checked for its exact layout and its private file
 * and directory modes. It is also checked that a failed save leaves an earlier file unchanged.
 * LoadKeyFile and KeyFileExposed run against the shared plain and wrapped test keys.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/file.h"
#include "tests/testdata.h"

namespace fs = std::filesystem;

namespace {

// Builds a Config with only the three fields LoadConfig requires, leaving path, TorSocks and
// CacheMB at their defaults; used where Validate or Save is called without loading a file.
core::Config makeConfig(std::string relay, std::string name, std::string keyfile) {
  core::Config c;
  c.Relay = std::move(relay);
  c.Name = std::move(name);
  c.Keyfile = std::move(keyfile);
  return c;
}

// Each test gets its own HOME in a fresh temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array; if
    // it fails, ASSERT_NE returns from SetUp and gtest skips the test body.
    char tmpl[] = "/tmp/tovra-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old HOME is kept only if it was set, so TearDown can tell an unset variable from a set
    // one and restore exactly that state.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // HOME is put back here even when a test has overwritten or unset it itself, as
    // KeyfileTildeExpansion does.
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    else unsetenv("HOME");
    fs::remove_all(dir_);
  }
  // Writes text byte for byte to a path relative to the temporary home, creating parent
  // directories, and returns the full path; writing the same name again overwrites it, which is
  // how the loops reuse c.json.
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Reads a whole file as raw bytes; a missing file yields an empty string, not an error.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  std::optional<std::string> oldHome_;
};

// Only the default location under HOME exists, so LoadConfig("") must find it through
// DefaultConfigPath, record it in path, and Save must write back to that same file.
TEST_F(ConfigTest, DefaultLocationIsReadAndWrittenBack) {
  std::string def = write(".config/corvex/config.json",
                          R"({"relay":"http://127.0.0.1:8080","name":"alice","keyfile":"/k.pem"})");
  auto path = core::DefaultConfigPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, def);

  auto cfg = core::LoadConfig("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Relay, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg->path, def);
  cfg->Name = "bob";
  ASSERT_TRUE(cfg->Save());
  EXPECT_EQ(core::LoadConfig("")->Name, "bob");
}

TEST_F(ConfigTest, ExplicitPathIsReadAndSavedThere) {
  // Save must target the path the config was loaded from, so the default location is checked to
  // stay absent.
  std::string other = write("elsewhere/tovra.json", R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":10})");
  auto cfg = core::LoadConfig(other);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->CacheMB, 10);
  cfg->TorSocks = "127.0.0.1:9050";
  ASSERT_TRUE(cfg->Save());
  EXPECT_FALSE(fs::exists(fs::path(dir_) / ".config/corvex/config.json"));
  EXPECT_EQ(core::LoadConfig(other)->TorSocks, "127.0.0.1:9050");
}

TEST_F(ConfigTest, ReadErrors) {
  std::string missing = dir_ + "/nope.json";
  auto r = core::LoadConfig(missing);
  ASSERT_FALSE(r);
  // The message carries the path and the lower-case system text, yet base::is still matches
  // base::ErrNotExist, so callers need not parse text to detect a missing file.
  EXPECT_EQ(r.error().message(), "config: open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::is(r.error(), base::ErrNotExist));

  struct Case {
    const char* json;
    const char* want;  // expected message prefix
  } cases[] = {
      {"{not json", "config: "},
      {R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":"10"})",
       "config: json: cannot unmarshal string into Config field cache_mb of type int"},
      {R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":1.5})",
       "config: json: cannot unmarshal number 1.5 into Config field cache_mb of type int"},
      {R"({"relay":7,"name":"n","keyfile":"k"})",
       "config: json: cannot unmarshal number 7 into Config field relay of type string"},
      {R"(["relay"])", "config: json: cannot unmarshal array into Config"},
      {R"({"relay":"http://r","name":"n","keyfile":"k"} trailing)", "config: "},
  };
  // Every case overwrites the same bad.json. Only a prefix is compared because the wording after
  // "config: " for broken syntax or trailing data is left to the parser.
  for (const auto& c : cases) {
    auto e = core::LoadConfig(write("bad.json", c.json));
    ASSERT_FALSE(e) << c.json;
    EXPECT_TRUE(e.error().message().starts_with(c.want)) << c.json << " -> " << e.error().message();
  }
}

TEST_F(ConfigTest, RequiredFields) {
  // Each document lacks a required field, has it empty or null, or is JSON null as a whole. All of
  // them give one shared message that does not name the field.
  const char* bad[] = {
      R"({"name":"n","keyfile":"k"})",
      R"({"relay":"","name":"n","keyfile":"k"})",
      R"({"relay":"http://r","keyfile":"k"})",
      R"({"relay":"http://r","name":"n","keyfile":""})",
      R"({"relay":"http://r","name":"n","keyfile":null})",
      "null",
  };
  for (const char* j : bad) {
    auto r = core::LoadConfig(write("c.json", j));
    ASSERT_FALSE(r) << j;
    EXPECT_EQ(r.error().message(), "config: relay, name and keyfile are required") << j;
  }
  // Blank values are not trimmed: they count as present (a blank relay then
  // fails as a URL, not as a missing field).
  auto blank = core::LoadConfig(write("c.json", R"({"relay":" ","name":" ","keyfile":" "})"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "config: relay \" \": not an http:// or https:// URL");
  // With a valid relay, blank name and keyfile are accepted; of the three fields, only the relay
  // is checked further here.
  EXPECT_TRUE(core::LoadConfig(write("c.json", R"({"relay":"http://r","name":" ","keyfile":" "})")));
}

// 2^63 is just above the signed range: it must be refused, not wrap to a
// negative size; 2^63 - 1 still reads as itself.
TEST_F(ConfigTest, CacheSizeBeyondTheSignedRangeIsRefused) {
  // 9223372036854775808 is 2^63 and 18446744073709551615 is 2^64 - 1; both fit an unsigned 64-bit
  // reader, so accepting them would mean a wrap.
  for (const char* big : {"9223372036854775808", "18446744073709551615"}) {
    auto r = core::LoadConfig(write("c.json", std::string(R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":)") +
                                                  big + "}"));
    // The streamed text is built only when the assertion fails, and then shows what CacheMB was
    // read as, such as a negative wrapped value.
    ASSERT_FALSE(r) << big << " read as " << r->CacheMB;
    EXPECT_EQ(r.error().message(),
              std::string("config: json: cannot unmarshal number ") + big + " into Config field cache_mb of type int");
  }
  auto max = core::LoadConfig(
      write("c.json", R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":9223372036854775807})"));
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(max->CacheMB, INT64_MAX);
  // A negative size loads as given; beyond the int64 range, no bound is applied.
  auto neg = core::LoadConfig(write("c.json", R"({"relay":"http://r","name":"n","keyfile":"k","cache_mb":-7})"));
  ASSERT_TRUE(neg) << neg.error().message();
  EXPECT_EQ(neg->CacheMB, -7);
}

// Trailing slashes are stripped, even two, the scheme is lowercased, and a path and IPv6 brackets
// are kept. Other schemes, a missing scheme, a query, a fragment or an empty host are refused,
// with the input quoted in the message.
TEST_F(ConfigTest, RelayURLNormalisedOrRefused) {
  struct Case {
    const char* in;
    const char* want;  // the stored URL, or the error text
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"https://relay.example//", "https://relay.example", true},
      {"HTTPS://relay.example/base/", "https://relay.example/base", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"ftp://relay.example", "config: relay \"ftp://relay.example\": not an http:// or https:// URL", false},
      {"relay.example:8080", "config: relay \"relay.example:8080\": not an http:// or https:// URL", false},
      {"http://relay.example/?x=1", "config: relay \"http://relay.example/?x=1\": a query (?…) is not allowed", false},
      {"http://relay.example#top", "config: relay \"http://relay.example#top\": a fragment (#…) is not allowed", false},
      {"http://", "config: relay \"http://\": no host", false},
      {"http:///v1", "config: relay \"http:///v1\": no host", false},
  };
  for (const auto& c : cases) {
    // The URL is pasted into the JSON unescaped, which works only because no case contains a quote
    // or backslash.
    auto r = core::LoadConfig(write("c.json", std::string(R"({"relay":")") + c.in + R"(","name":"n","keyfile":"k"})"));
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->Relay, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The warning for a plain key that others may read: not for 0600, not for a
// wrapped file whatever its mode.
TEST_F(ConfigTest, ExposedPlainKeyFileWarns) {
  // The test keys are copied into the temporary home so that chmod changes only the copies.
  const std::string pem = write("k.pem", slurp(testdata::path("interop/keys/alice.pem")));
  const std::string wrapped = write("k.cxkey", slurp(testdata::path("interop/keys/alice_v1.cxkey")));
  struct Case {
    const std::string* path;
    mode_t mode;
    bool warns;
  } cases[] = {{&pem, 0644, true}, {&pem, 0640, true}, {&pem, 0604, true}, {&pem, 0600, false},
               {&pem, 0400, false}, {&wrapped, 0644, false}};
  // 0644, 0640 and 0604 each let group or others read, so they warn. 0600 and 0400 leave reading
  // to the owner alone. The wrapped file gives no warning even at 0644.
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(c.path->c_str(), c.mode), 0);
    auto w = core::KeyFileExposed(*c.path);
    EXPECT_EQ(w.has_value(), c.warns) << *c.path << " " << std::oct << c.mode;
    if (w) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      // Only the plain key can warn, so pem is the expected path; the mode is printed as four
      // octal digits, e.g. 0640 gives "0640" through "%04o".
      EXPECT_TRUE(w->starts_with("WARN: Schlüsseldatei " + pem + " ist für andere lesbar (Modus " + mode + ")")) << *w;
      EXPECT_NE(w->find("tovra-cli key wrap"), std::string::npos) << *w;
    }
  }
  // A missing file yields no warning at all, since KeyFileExposed returns an empty optional rather
  // than an error.
  EXPECT_FALSE(core::KeyFileExposed(dir_ + "/missing.pem"));
}

// RELAY, KeyFile, TOR_SOCKS and Cache_MB map onto fields ignoring only case, since the underscores
// are still spelled as in the field names. Unknown keys, even nested objects, are skipped.
TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndUnknownOnesAreIgnored) {
  auto cfg = core::LoadConfig(write(
      "c.json",
      R"({"RELAY":"http://r","Name":"n","KeyFile":"k","TOR_SOCKS":"t","Cache_MB":64,"colour":"blue","extra":{"x":[1]}})"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Relay, "http://r");
  EXPECT_EQ(cfg->Name, "n");
  EXPECT_EQ(cfg->Keyfile, "k");
  EXPECT_EQ(cfg->TorSocks, "t");
  EXPECT_EQ(cfg->CacheMB, 64);
}

TEST_F(ConfigTest, KeyfileTildeExpansion) {
  // HOME is replaced outright here; TearDown still restores the original value and removes the
  // temporary directory.
  setenv("HOME", "/home/u", 1);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"~/keys/me.pem", "/home/u/keys/me.pem"},
      {"~/a//b/./../c.pem", "/home/u/a/c.pem"},
      {"~", "~"},
      {"~bob/me.pem", "~bob/me.pem"},
      {"keys/me.pem", "keys/me.pem"},
      {"/abs/me.pem", "/abs/me.pem"},
  };
  // Validate expands only a leading "~/" and then normalises, so "~/a//b/./../c.pem" becomes
  // "/home/u/a/c.pem". A bare "~", a "~bob" form and relative or absolute paths pass unchanged.
  for (const auto& c : cases) {
    core::Config cfg = makeConfig("http://r", "n", c.in);
    ASSERT_TRUE(cfg.Validate());
    EXPECT_EQ(cfg.Keyfile, c.want) << c.in;
  }
  // With HOME unset, the same text comes from Validate on a "~/" keyfile, from DefaultConfigPath,
  // and from LoadConfig with an empty path.
  unsetenv("HOME");
  core::Config cfg = makeConfig("http://r", "n", "~/x");
  auto r = cfg.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "$HOME is not defined");
  EXPECT_EQ(core::DefaultConfigPath().error().message(), "$HOME is not defined");
  EXPECT_EQ(core::LoadConfig("").error().message(), "$HOME is not defined");
}

TEST_F(ConfigTest, SaveWritesExactLayoutWithPrivateModes) {
  std::string path = dir_ + "/fresh/sub/config.json";
  core::Config cfg = makeConfig("https://relay.example", "alice", "/home/u/k.pem");
  cfg.path = path;
  ASSERT_TRUE(cfg.Save());
  // Two-space indented JSON with no trailing newline, fields in the order relay, name, keyfile,
  // tor_socks. tor_socks is written even when empty, while cache_mb is left out when zero.
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"relay\": \"https://relay.example\",\n"
            "  \"name\": \"alice\",\n"
            "  \"keyfile\": \"/home/u/k.pem\",\n"
            "  \"tor_socks\": \"\"\n"
            "}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file gets mode 0600 and the newly created outer directory 0700, and no path.tmp file is
  // left behind after the save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  cfg.CacheMB = 100;
  cfg.TorSocks = "socks5h://127.0.0.1:9050";
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"relay\": \"https://relay.example\",\n"
            "  \"name\": \"alice\",\n"
            "  \"keyfile\": \"/home/u/k.pem\",\n"
            "  \"tor_socks\": \"socks5h://127.0.0.1:9050\",\n"
            "  \"cache_mb\": 100\n"
            "}");
  // A negative size is written too: only 0 is left out.
  cfg.CacheMB = -5;
  // EncodeConfig is checked directly, without writing the file again.
  EXPECT_NE(core::EncodeConfig(cfg).find("\"cache_mb\": -5"), std::string::npos);
}

TEST_F(ConfigTest, SaveAfterLoadWritesExpandedKeyfile) {
  std::string p = write("c.json", R"({"relay":"http://r","name":"n","keyfile":"~/keys/me.pem"})");
  auto cfg = core::LoadConfig(p);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Save());
  // Loading expands "~/keys/me.pem" against the temporary HOME, so Save writes the absolute path
  // rather than the tilde form.
  EXPECT_NE(slurp(p).find("\"keyfile\": \"" + dir_ + "/keys/me.pem\""), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveLeavesEarlierFileUntouched) {
  std::string p = write("c.json", R"({"relay":"http://r","name":"n","keyfile":"k"})");
  // The directory of the target is a regular file: nothing can be created below it.
  std::string blocker = write("blocker", "x");
  // Relay "r2" is not an http URL, yet the expected error is about the directory, so Save does not
  // refuse on the relay first.
  core::Config cfg = makeConfig("r2", "n", "k");
  cfg.path = blocker + "/c.json";
  auto r = cfg.Save();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
  // The earlier config at another path is compared byte for byte to show the failed save changed
  // nothing.
  EXPECT_EQ(slurp(p), R"({"relay":"http://r","name":"n","keyfile":"k"})");
}

// Runs without the fixture because it reads only test data and needs no HOME.
TEST(LoadKeyFile, Forms) {
  const std::string alicePub = "023029a16ebd2904b27c3afaca370b59e85ce0a5c36e8eebadee458bfaca6cd316";
  // A plain PEM file ignores the passphrase.
  for (const char* pass : {"", "irrelevant"}) {
    auto k = core::LoadKeyFile(testdata::path("interop/keys/alice.pem"), pass);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(base::hexEncode(cx1::crypto::PublicBytes(*k)), alicePub);
  }
  // The wrapped file needs its passphrase and must give the same public key as the plain PEM.
  auto wrapped = core::LoadKeyFile(testdata::path("interop/keys/alice_v1.cxkey"), "Kaffee-und-Kuchen-42");
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(base::hexEncode(cx1::crypto::PublicBytes(*wrapped)), alicePub);

  // Errors of the key loader pass through unwrapped.
  auto wrong = core::LoadKeyFile(testdata::path("interop/keys/alice_v1.cxkey"), "Kaffee-und-Kuchen-43");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "crypto: wrong passphrase or corrupted file");
  // The crypto error keeps its own prefix, with no "config:" in front, and still matches
  // ErrBadPass.
  EXPECT_TRUE(base::is(wrong.error(), cx1::crypto::ErrBadPass));

  auto missing = core::LoadKeyFile("/nonexistent/key.pem", "");
  ASSERT_FALSE(missing);
  // An open failure, unlike a crypto error, gets the "config: keyfile:" prefix while still
  // matching ErrNotExist.
  EXPECT_EQ(missing.error().message(), "config: keyfile: open /nonexistent/key.pem: no such file or directory");
  EXPECT_TRUE(base::is(missing.error(), base::ErrNotExist));
}

}  // namespace
