// tovra-cli against a scripted relay that sends what a hostile sender or relay
// would: escape sequences in subjects, bodies and error texts, and blobs whose
// bytes are not the ones asked for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/encoding.h"
#include "core/config.h"
#include "core/mail.h"
#include "tests/core/relay_fakes.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/mail_fixture.h"

namespace {

using fakes::Reply;
using fakes::Seen;

const std::string kCli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";

// An inbox entry from bob to alice with this subject and body.
std::string entry(std::int64_t seq, const std::string& subject, const std::string& body) {
  static const auto bob = *core::LoadKeyFile(testdata::path("interop/keys/bob.pem"), "");
  return mailfx::inboxEntryJSON(
      seq, *mailfx::envelope(bob, cx1::crypto::PublicBytes(fakes::aliceKey()), mailfx::payloadJSON(subject, body)));
}

// Bytes a terminal acts on: ESC, BEL, CR, DEL, C1 controls (U+0080–U+009F in
// UTF-8), bidi overrides and isolates; line breaks and tabs only where a text of
// several lines may hold them.
bool terminalControls(const std::string& s, bool linesAllowed) {
  for (std::size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c == '\n' || c == '\t') && linesAllowed) continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    if (c == 0xE2 && i + 2 < s.size()) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return true;
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    }
  }
  return false;
}

class FakeRelayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Config c;
    c.Relay = srv.url();
    c.Name = "alice";
    c.Keyfile = testdata::path("interop/keys/alice.pem");
    c.path = dir.path() + "/alice.json";
    ASSERT_TRUE(c.Save());
    cfg = c.path;
  }
  testproc::Output cli(std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "--config", cfg});
    return testproc::run(args, "", {{"QUORV_KEYPASS", "\x01unset"}, {"TOVRA_CLI_VERBOSE", "\x01unset"}});
  }

  testrelay::TempDir dir;
  fakes::ScriptedServer srv;
  std::string cfg;
};

const std::string kSubject = "\x1b[31mrot\x1b[0m \u202etxt.exe \u009b2J Tab\there\r";
const std::string kBody = "Zeile 1\n\x1b]0;Titel\x07Zeile\t2\x7f\n\u2066isoliert\u2069";

TEST_F(FakeRelayCli, SubjectsBodiesAndErrorTextsComeOutEscaped) {
  const std::string good = entry(1, kSubject, kBody);
  srv.setScript([&](const Seen& s) -> Reply {
    if (s.target == "/v1/auth") return {200, R"({"token":"t"})"};
    if (s.target.starts_with("/v1/inbox")) return {200, R"({"messages":[)" + good + R"(],"next_seq":2})"};
    if (s.target == "/v1/state") return {200, R"({"version":0,"state_b64":""})"};
    if (s.target == "/v1/balance") return {200, R"({"balance_msat":1000})"};
    return {500, "\x1b[2J\x1b[Hboom\u202e"};
  });

  auto inbox = cli({"inbox"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_FALSE(terminalControls(inbox.out, true)) << base::quote(inbox.out);
  EXPECT_NE(inbox.out.find("\\x1b[31mrot\\x1b[0m \\u202etxt.exe \\x9b2J Tab\\x09here\\x0d"), std::string::npos)
      << inbox.out;

  // JSON stays exact: the same subject comes back when it is read as JSON.
  auto json = cli({"inbox", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_FALSE(terminalControls(json.out, true)) << base::quote(json.out);
  auto list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject"], kSubject);
  EXPECT_EQ(list[0]["body"], kBody);

  auto read = cli({"read", list[0]["msg_id"].get<std::string>()});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_FALSE(terminalControls(read.out, true)) << base::quote(read.out);
  // The body keeps its lines and tabs; the rest is shown escaped.
  EXPECT_NE(read.out.find("\nZeile 1\n\\x1b]0;Titel\\x07Zeile\t2\\x7f\n\\u2066isoliert\\u2069"), std::string::npos)
      << read.out;

  // An error text with the relay's answer in it.
  auto prof = cli({"profile", "bob"});
  EXPECT_EQ(prof.status, 1);
  EXPECT_FALSE(terminalControls(prof.err, true)) << base::quote(prof.err);
  EXPECT_NE(prof.err.find("500 \\x1b[2J\\x1b[Hboom\\u202e"), std::string::npos) << prof.err;
}

// An entry that does not decode is a line of its own, with the reason.
TEST_F(FakeRelayCli, UndecodableEntryIsListedWithItsError) {
  const std::string good = entry(2, "lesbar", "x");
  srv.setScript([&](const Seen& s) -> Reply {
    if (s.target == "/v1/auth") return {200, R"({"token":"t"})"};
    if (s.target.starts_with("/v1/inbox"))
      return {200, R"({"messages":[{"seq":1,"envelope_b64":"AAAA"},)" + good + R"(],"next_seq":3})"};
    if (s.target == "/v1/state") return {200, R"({"version":0,"state_b64":""})"};
    return {200, R"({"balance_msat":0})"};
  });
  auto inbox = cli({"inbox"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_NE(inbox.out.find("! seq:1  "), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find("  Nicht lesbare Nachricht: envelope: "), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find("lesbar"), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.err.find("decode seq=1: envelope: "), std::string::npos) << inbox.err;
  auto json = nlohmann::json::parse(cli({"inbox", "--json"}).out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["msg_id"], "seq:1");
  EXPECT_TRUE(json[1]["error"].get<std::string>().starts_with("envelope: ")) << json[1];
  auto read = cli({"read", "seq:1"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(read.out.starts_with("Nicht lesbare Nachricht (Nr. 1)\n")) << read.out;
}

// "blob get" writes nothing when the relay's bytes do not hash to the digest.
TEST_F(FakeRelayCli, BlobGetRefusesTruncatedAndSwappedContent) {
  const std::string content = "Inhalt des Anhangs";
  const std::string sha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(content)));
  for (const std::string& served : {content.substr(0, 6), std::string("etwas ganz anderes"), content}) {
    SCOPED_TRACE(served);
    srv.setScript([&](const Seen&) { return Reply{200, served}; });
    const std::string out = dir.path() + "/blob.out";
    ::unlink(out.c_str());
    auto got = cli({"blob", "get", sha, "--out", out});
    struct stat st {};
    if (served == content) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(testrelay::readFileText(out), content);
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_NE(got.err.find("content does not match its digest"), std::string::npos) << got.err;
      EXPECT_NE(::stat(out.c_str(), &st), 0) << "a file was written";
      auto toStdout = cli({"blob", "get", sha});
      EXPECT_EQ(toStdout.status, 1);
      EXPECT_EQ(toStdout.out, "");
    }
  }
}

}  // namespace
