// tovra-cli as a user runs it: a real process, stdin, stdout, stderr, exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  expectError(cli({"key", "new", "--out", dir.path() + "/no/such/dir.pem"}),
              "key new: open " + dir.path() + "/no/such/dir.pem: no such file or directory");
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
  std::string alice = testdata::path("interop/keys/alice.pem");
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
