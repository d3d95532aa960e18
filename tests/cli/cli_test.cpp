// tovra-cli as a user runs it: a real process, stdin, stdout, stderr, exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/encoding.h"
#include "cx1/crypto.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

const std::string kCli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";
const std::string kAlicePub = "023029a16ebd2904b27c3afaca370b59e85ce0a5c36e8eebadee458bfaca6cd316";

testproc::Output cli(std::vector<std::string> args, const std::string& input = "",
                     std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), kCli);
  env.emplace("QUORV_KEYPASS", "\x01unset");
  return testproc::run(args, input, env);
}

// A test key as a user keeps it: private to the owner (the shared copies are
// readable by everybody, which draws a warning).
std::string privateKeyCopy(const testrelay::TempDir& dir, const std::string& rel) {
  const std::string path = dir.path() + "/" + rel.substr(rel.rfind('/') + 1);
  std::ofstream(path) << testdata::readText(rel);
  chmod(path.c_str(), 0600);
  return path;
}

void expectError(const testproc::Output& o, const std::string& text) {
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, text + "\n");
}

TEST(CliKey, PublicKeyOfEveryForm) {
  struct Case {
    std::string file, pass;
  } cases[] = {
      {"alice.pem", ""},
      {"alice_v1.cxkey", "Kaffee-und-Kuchen-42"},
      {"alice_v2.cxkey", "Bergwanderung im Nebel"},
  };
  for (const auto& c : cases) {
    auto o = cli({"key", "pub", "--keyfile", testdata::path("interop/keys/" + c.file)}, "",
                 {{"QUORV_KEYPASS", c.pass}});
    EXPECT_EQ(o.status, 0) << c.file << ": " << o.err;
    EXPECT_EQ(o.out, kAlicePub + "\n") << c.file;
  }
}

TEST(CliKey, Errors) {
  expectError(cli({"key", "pub", "--keyfile", testdata::path("interop/keys/alice_v1.cxkey")}, "",
                  {{"QUORV_KEYPASS", "Kaffee-und-Kuchen-43"}}),
              "crypto: wrong passphrase or corrupted file");
  expectError(cli({"key", "pub", "--keyfile", testdata::path("interop/keys/neg_pkcs8.pem")}),
              "crypto: bad key PEM (want EC PRIVATE KEY, secp256k1)");
  expectError(cli({"key", "pub", "--keyfile", "/nonexistent.pem"}),
              "config: keyfile: open /nonexistent.pem: no such file or directory");
  expectError(cli({"key", "pub"}), "missing --keyfile");
  auto unknown = cli({"frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown command: frobnicate"), std::string::npos);
}

TEST(CliKey, NewKeyLoadsAndIsNeverOverwritten) {
  testrelay::TempDir dir;
  const std::string path = dir.path() + "/fresh.pem";
  auto made = cli({"key", "new", "--out", path});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 67u) << made.out;
  EXPECT_TRUE(made.out.starts_with("02") || made.out.starts_with("03")) << made.out;

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = testrelay::readFileText(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem;

  // The written file is an ordinary key file: key pub reads back the same key.
  auto pub = cli({"key", "pub", "--keyfile", path});
  EXPECT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(pub.out, made.out);

  // A second run leaves the existing key alone.
  expectError(cli({"key", "new", "--out", path}), "key new: open " + path + ": file exists");
  EXPECT_EQ(testrelay::readFileText(path), pem);

  // Two runs make two different keys.
  auto other = cli({"key", "new", "--out", dir.path() + "/other.pem"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out, made.out);

  expectError(cli({"key", "new"}), "missing --out");
}

// The README's first step on a fresh home: the key's directories do not exist
// yet. They are made, private to the user, like ~/.ssh.
TEST(CliKey, NewKeyMakesMissingDirectoriesPrivate) {
  testrelay::TempDir dir;
  const std::string path = dir.path() + "/home/.config/corvex/me.pem";
  auto made = cli({"key", "new", "--out", path});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  for (const std::string d : {"/home", "/home/.config", "/home/.config/corvex"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cli({"key", "pub", "--keyfile", path}).out, made.out);
  // A path through a regular file still fails with the system's word for it.
  const std::string blocked = path + "/x.pem";
  expectError(cli({"key", "new", "--out", blocked}), "key new: mkdir " + path + ": not a directory");
}

// A plain key that group or others may read: used, with a warning on stderr
// every time, as ssh does; silent once it is private.
TEST(CliKey, KeyReadableByOthersWarns) {
  testrelay::TempDir dir;
  const std::string path = dir.path() + "/alice.pem";
  {
    std::ofstream(path) << testdata::readText("interop/keys/alice.pem");
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto o = cli({"key", "pub", "--keyfile", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kAlicePub + "\n");
  EXPECT_TRUE(o.err.starts_with("tovra-cli: WARN: Schlüsseldatei " + path + " ist für andere lesbar (Modus 0644)"))
      << o.err;
  EXPECT_NE(o.err.find("tovra-cli key wrap"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  o = cli({"key", "pub", "--keyfile", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

// key wrap: the wrapped file opens with the passphrase to the very key of the
// input, is private, never replaces a file and refuses what it cannot protect.
TEST(CliKey, WrapProtectsAKeyUnderAPassphrase) {
  testrelay::TempDir dir;
  const std::string plain = dir.path() + "/plain.pem";
  const std::string wrapped = dir.path() + "/keys/wrapped.cxkey";
  auto made = cli({"key", "new", "--out", plain});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pass = "Schnee auf dem Dach 7";
  auto w = cli({"key", "wrap", "--in", plain, "--out", wrapped}, "", {{"QUORV_KEYPASS", pass}});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, made.out);
  struct stat st {};
  ASSERT_EQ(stat(wrapped.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testrelay::readFileText(wrapped);
  EXPECT_TRUE(text.starts_with("CXKEY2$m=65536,t=3,p=4$")) << text;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);

  auto original = cx1::crypto::LoadKey(base::asBytes(testrelay::readFileText(plain)), "");
  auto opened = cx1::crypto::LoadKey(base::asBytes(text), pass);
  ASSERT_TRUE(original) << original.error().message();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(base::hexEncode(opened->Bytes()), base::hexEncode(original->Bytes()));
  auto pub = cli({"key", "pub", "--keyfile", wrapped}, "", {{"QUORV_KEYPASS", pass}});
  EXPECT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(pub.out, made.out);
  expectError(cli({"key", "pub", "--keyfile", wrapped}, "", {{"QUORV_KEYPASS", pass + "!"}}),
              "crypto: wrong passphrase or corrupted file");

  // Never over an existing file; never a wrapped file again; never without a key.
  expectError(cli({"key", "wrap", "--in", plain, "--out", wrapped}, "", {{"QUORV_KEYPASS", "x"}}),
              "key wrap: open " + wrapped + ": file exists");
  EXPECT_EQ(testrelay::readFileText(wrapped), text);
  expectError(cli({"key", "wrap", "--in", wrapped, "--out", dir.path() + "/again"}, "", {{"QUORV_KEYPASS", "x"}}),
              "key wrap: " + wrapped + " ist schon gewrappt");
  expectError(cli({"key", "wrap", "--in", testdata::path("interop/keys/neg_pkcs8.pem"), "--out", dir.path() + "/n"}, "",
                  {{"QUORV_KEYPASS", "x"}}),
              "key wrap: crypto: bad key PEM (want EC PRIVATE KEY, secp256k1)");
  expectError(cli({"key", "wrap", "--out", dir.path() + "/n"}), "missing --in");
}

// A relay URL written with a trailing slash works against a real relay.
TEST(CliConfig, RelayURLWithTrailingSlash) {
  testrelay::Relay relay;
  relay.addAccount("alice", kAlicePub, 1234, 10);
  testrelay::TempDir dir;
  const std::string key = privateKeyCopy(dir, "interop/keys/alice.pem");
  const std::string config = dir.path() + "/config.json";
  {
    std::ofstream(config) << R"({"relay":")" + relay.url() + R"(/","name":"alice","keyfile":")" + key + R"("})";
  }
  auto o = cli({"balance"}, "", {{"TOVRA_CONFIG", config}});
  ASSERT_EQ(o.status, 0) << o.err << "\nrelay log:\n" << relay.log();
  EXPECT_NE(o.out.find("1234"), std::string::npos) << o.out;
  {
    std::ofstream(config) << R"({"relay":")" + relay.url() + R"(/?x=1","name":"alice","keyfile":")" + key + R"("})";
  }
  expectError(cli({"balance"}, "", {{"TOVRA_CONFIG", config}}),
              "config: relay \"" + relay.url() + "/?x=1\": a query (?…) is not allowed");
}

TEST(CliLoginBody, MatchesInteropBodies) {
  for (const auto& v : testdata::manifest()["login"]) {
    auto o = cli({"login-body", "--keyfile", testdata::path("interop/keys/" + v["key"].get<std::string>() + ".pem"),
                  "--account", v["account"]});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, v["body"].get<std::string>() + "\n");
  }
}

TEST(CliEnvelope, DecodesEveryInteropEnvelope) {
  for (const auto& v : testdata::manifest()["envelopes"]) {
    if (!v["files"].contains("envelope")) continue;
    std::string name = v["name"];
    std::string raw = testdata::readText("interop/" + v["files"]["envelope"].get<std::string>());
    auto o = cli({"envelope", "decode"}, raw);
    auto b64 = cli({"envelope", "decode", "--b64"}, v["inbox_entry"]["envelope_b64"].get<std::string>() + "\n");
    if (v["decode"]["ok"].get<bool>()) {
      ASSERT_EQ(o.status, 0) << name << ": " << o.err;
      EXPECT_EQ(nlohmann::json::parse(o.out), v["decode"]["fields"]) << name;
      EXPECT_EQ(b64.out, o.out) << name;
    } else {
      expectError(o, v["decode"]["error_text"]);
      expectError(b64, v["decode"]["error_text"]);
    }
  }
  auto bad = cli({"envelope", "decode", "--b64"}, "@@not*base64@@");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("envelope b64: illegal base64 data")) << bad.err;
}

TEST(CliBlob, OpensSealedStateAndDriveFile) {
  testrelay::TempDir dir;
  const std::string alice = privateKeyCopy(dir, "interop/keys/alice.pem");
  for (const char* name : {"alice_full", "alice_empty"}) {
    std::string sealed = testdata::readText(std::string("interop/state/") + name + ".sealed.b64");
    auto o = cli({"blob", "open", "--b64", "--keyfile", alice}, sealed);
    ASSERT_EQ(o.status, 0) << name << ": " << o.err;
    EXPECT_EQ(o.out, testdata::readText(std::string("interop/state/") + name + ".json")) << name;
  }
  // Sealed for bob: alice cannot open it.
  expectError(cli({"blob", "open", "--b64", "--keyfile", alice}, testdata::readText("interop/state/bob_own.sealed.b64")),
              "blob open: crypto: aead open failed (wrong key or tampered ciphertext)");

  // The chunked drive file: its chunks back to back are one blob of the owner's.
  const auto& drive = testdata::manifest()["drive"];
  std::string blob;
  for (const auto& c : drive["chunks"]) blob += testdata::readText("interop/" + c["file"].get<std::string>());
  auto o = cli({"blob", "open", "--keyfile", alice}, blob);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), drive["plain_size"].get<std::size_t>());
  EXPECT_EQ(base::hexEncode(cx1::crypto::Sha256(base::asBytes(o.out))), drive["plain_sha256"].get<std::string>());

  expectError(cli({"blob", "open", "--keyfile", alice}, std::string(32, 'x')),
              "blob open: 32 bytes is shorter than an ephemeral key");
}

}  // namespace

namespace {

TEST(CliRender, SanitizeAndRenderPage) {
  auto s = cli({"sanitize"}, R"html(<p onclick="x()">Hallo <script>alert(1)</script><a href="javascript:y()">z</a></p>)html");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out.find("script"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("onclick"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("javascript"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Hallo"), std::string::npos) << s.out;

  // render takes what mail decode prints.
  const auto& v = testdata::manifest()["envelopes"][0];
  auto decoded = cli({"mail", "decode", "--keyfile", testdata::path("interop/keys/alice.pem")}, v["inbox_entry"].dump() + "\n");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  auto page = cli({"render"}, decoded.out);
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find(v["decode_mail"]["mail"]["Subject"].get<std::string>()), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<html"), std::string::npos);

  auto bad = cli({"render"}, "{\"error\":\"x\"}");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("render: ")) << bad.err;
}

}  // namespace
