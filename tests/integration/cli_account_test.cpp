// tovra-cli as a headless client: two accounts and two devices of one account, over a
// real relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/config.h"
#include "cx1/crypto.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

// Path of the built client; each test runs it as a child process through testproc::run, so every
// command starts fresh from its config file and the relay.
const std::string kCli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";

// Each test gets its own relay with two funded accounts and three saved config files; alice's two
// files share name and key but act as separate devices, so whatever one device sees of the other's
// actions went through the relay.
class CliAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both accounts start with 1000 sats and ask 10 sats postage; the statement check in the mail
    // test expects alice to receive exactly those 10 sats for bob's one mail.
    relay.addAccount("alice", pub("alice.pem"), 1000, 10);
    relay.addAccount("bob", pub("bob.pem"), 1000, 10);
    aliceCfg = config("alice", "alice.pem", "alice.json");
    alice2Cfg = config("alice", "alice.pem", "alice2.json");  // a second device of alice
    bobCfg = config("bob", "bob.pem", "bob.json");
  }
  static std::string pub(const std::string& file) {
    auto k = core::LoadKeyFile(testdata::path("interop/keys/" + file), "");
    return base::hexEncode(cx1::crypto::PublicBytes(*k));
  }
  // Writes one device's config into the relay's directory and returns its path for --config; a
  // failed Save is only a non-fatal failure, and the path is returned anyway.
  std::string config(const std::string& name, const std::string& keyfile, const std::string& file) {
    core::Config c;
    c.Relay = relay.url();
    c.Name = name;
    // A private copy, as a user keeps a key: the shared one is readable by all
    // and would add a warning to every command's stderr.
    c.Keyfile = relay.dir() + "/" + keyfile;
    // The key is copied once per relay directory, so alice's second device reuses the copy made
    // for the first.
    if (!std::filesystem::exists(c.Keyfile)) {
      std::ofstream(c.Keyfile) << testdata::readText("interop/keys/" + keyfile);
      std::filesystem::permissions(c.Keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    c.path = relay.dir() + "/" + file;
    EXPECT_TRUE(c.Save());
    return c.path;
  }
  // args is taken by value, so putting the binary and --config in front leaves the caller's vector
  // unchanged; input becomes the child's stdin.
  testproc::Output cli(const std::string& cfg, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {kCli, "--config", cfg});
    return testproc::run(args, input);
  }
  // For commands that must succeed: a non-zero exit is a non-fatal failure naming the subcommand
  // and its stderr, and stdout is returned anyway so the test continues.
  std::string ok(const std::string& cfg, std::vector<std::string> args) {
    auto o = cli(cfg, args);
    EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
    return o.out;
  }
  std::string writeFile(const std::string& name, const base::Bytes& data) {
    std::string p = relay.dir() + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testrelay::Relay relay;
  std::string aliceCfg, alice2Cfg, bobCfg;
};

TEST_F(CliAccount, MailWithLargeAttachmentIsListedReadAndFetched) {
  // Exactly three chunks' worth of random bytes, so the attachment is expected as three chunks
  // with no short last one.
  base::Bytes big = base::randomBytes(3 * core::ChunkSize);
  std::string bigPath = writeFile("gross.bin", big);
  std::string smallPath = writeFile("notiz.txt", base::toBytes("kleine Notiz"));
  std::string msgID = ok(bobCfg, {"send", "--to", "alice", "--subject", "Mit Anhang", "--body", "Hallo Alice",
                                  "--attach", bigPath, "--attach", smallPath});
  // send prints the message ID and a newline, 64 characters plus one; the newline is dropped so
  // the ID can be compared and passed back.
  ASSERT_EQ(msgID.size(), 65u) << msgID;
  msgID.pop_back();

  auto inbox = nlohmann::json::parse(ok(aliceCfg, {"inbox", "--json"}));
  ASSERT_EQ(inbox.size(), 1u);
  const auto& m = inbox[0];
  EXPECT_EQ(m["msg_id"], msgID);
  EXPECT_EQ(m["subject"], "Mit Anhang");
  EXPECT_EQ(m["read"], false);
  ASSERT_EQ(m["attachments"].size(), 2u);
  EXPECT_EQ(m["attachments"][0]["name"], "gross.bin");
  EXPECT_EQ(m["attachments"][0]["chunked"], true);
  EXPECT_EQ(m["attachments"][0]["chunks"], 3);
  EXPECT_EQ(m["attachments"][1]["name"], "notiz.txt");

  // The large attachment: manifest, then its chunks, joined.
  std::string manifest = ok(aliceCfg, {"blob", "get", m["attachments"][0]["sha256"]});
  // The manifest is fetched as an ordinary blob and lists the chunk digests in order; fetching
  // each and concatenating must rebuild the random bytes exactly.
  auto man = core::ParseManifest(base::asBytes(manifest));
  ASSERT_TRUE(man) << man.error().message();
  std::string joined;
  for (const auto& c : man->Chunks) joined += ok(aliceCfg, {"blob", "get", c});
  EXPECT_EQ(joined, base::toString(big));
  EXPECT_EQ(ok(aliceCfg, {"blob", "get", m["attachments"][1]["sha256"]}), "kleine Notiz");

  std::string text = ok(aliceCfg, {"read", msgID.substr(0, 10)});
  EXPECT_NE(text.find("Betreff: Mit Anhang\n"), std::string::npos) << text;
  // 3145728 is 3 × 1048576, the size of big with the 1 MiB chunk this check expects.
  EXPECT_NE(text.find("Anhang: gross.bin (3145728 Bytes"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nHallo Alice\n")) << text;
  // The read mark reached the relay: the other device sees it.
  EXPECT_EQ(nlohmann::json::parse(ok(alice2Cfg, {"inbox", "--json"}))[0]["read"], true);

  // The sent list shows body plus attachments: 3145728 + 11 bytes of "Hallo Alice" + 12 of "kleine
  // Notiz" = 3145751.
  EXPECT_NE(ok(bobCfg, {"sent"}).find("alice  Mit Anhang  " + std::to_string(big.size() + 11 + 12) + " Bytes"),
            std::string::npos);

  // Deleted on the second device, the mail is gone from the first device's inbox too, so the
  // delete reached the relay.
  ok(alice2Cfg, {"delete", msgID});
  EXPECT_EQ(nlohmann::json::parse(ok(aliceCfg, {"inbox", "--json"})).size(), 0u);
  // Alice's statement shows the 10 sats postage her account asks, paid by bob's mail; the CSV form
  // also lists the opening top-up.
  EXPECT_NE(ok(aliceCfg, {"statement"}).find(" Porto · 10 sats"), std::string::npos);
  EXPECT_TRUE(ok(aliceCfg, {"statement", "--csv"}).find("topup") != std::string::npos);
}

TEST_F(CliAccount, ContactsAndDriveAcrossDevices) {
  std::string cid = ok(aliceCfg, {"contact", "add", "--name", "Zoe", "--email", "zoe@example.org"});
  ASSERT_EQ(cid.size(), 17u);
  ok(alice2Cfg, {"contact", "add", "--name", "anna", "--lnaddr", "anna@ln.example"});
  auto contacts = nlohmann::json::parse(ok(aliceCfg, {"contacts", "--json"}));
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0]["name"], "Zoe");  // byte order: capitals first
  EXPECT_EQ(contacts[1]["lnaddr"], "anna@ln.example");

  std::string folder = ok(aliceCfg, {"drive", "mkdir", "belege"});
  folder.pop_back();
  base::Bytes data = base::randomBytes(core::ChunkSize + 500);
  std::string file = ok(aliceCfg, {"drive", "put", writeFile("rechnung.pdf", data), "--parent", folder});
  file.pop_back();
  // An ls line is ID, kind (d or f), size and name, split by two spaces; the folder shows size 0,
  // the file its plain size, as seen from the other device.
  EXPECT_EQ(ok(alice2Cfg, {"drive", "ls"}), folder + "  d  0  belege\n");
  EXPECT_EQ(ok(alice2Cfg, {"drive", "ls", folder}), file + "  f  " + std::to_string(data.size()) + "  rechnung.pdf\n");

  std::string out = relay.dir() + "/zurueck.pdf";
  ok(alice2Cfg, {"drive", "get", file, out});
  EXPECT_EQ(slurp(out), base::toString(data));

  // mv with a plain name renames the file; the first device's folder listing shows the new name.
  ok(alice2Cfg, {"drive", "mv", file, "beleg-1.pdf"});
  EXPECT_NE(ok(aliceCfg, {"drive", "ls", folder}).find("beleg-1.pdf"), std::string::npos);
  // The relay counts the encrypted chunks (73 bytes over the plain size) and the manifest.
  std::string usage = ok(aliceCfg, {"drive", "usage"});
  ASSERT_TRUE(usage.starts_with("belegt ")) << usage;
  // The number after "belegt " (seven characters) is the used byte count; it must exceed the
  // encrypted data and stay under 1000 bytes above it, room for the manifest.
  long used = std::stol(usage.substr(7));
  EXPECT_GT(used, static_cast<long>(data.size() + 73));
  EXPECT_LT(used, static_cast<long>(data.size() + 73 + 1000));
  ok(aliceCfg, {"drive", "rm", file});
  EXPECT_EQ(ok(alice2Cfg, {"drive", "ls", folder}), "");
  EXPECT_NE(ok(alice2Cfg, {"drive", "usage"}).find("belegt 0 von"), std::string::npos);

  // A parent ID no folder here has: the command exits with status 1 and exactly this message on
  // stderr.
  auto missing = cli(aliceCfg, {"drive", "put", writeFile("x", base::toBytes("x")), "--parent", "0000000000000000"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Ordner nicht gefunden: 0000000000000000\n");
}

// Runs without a relay: mail decode reads one JSON inbox entry per stdin line and writes one JSON
// line per entry, decoded fields or an error, under alice's key.
TEST(CliOffline, MailDecodeAndStateOpen) {
  std::string input;
  std::vector<nlohmann::json> expected;
  for (const auto& v : testdata::manifest()["envelopes"]) {
    input += v["inbox_entry"].dump() + "\n";
    expected.push_back(v["decode_mail"]);
  }
  auto o = testproc::run({kCli, "mail", "decode", "--keyfile", testdata::path("interop/keys/alice.pem")}, input);
  EXPECT_EQ(o.status, 1);  // the negative cases fail
  std::vector<nlohmann::json> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // One output line per input entry: a refused entry still gets its line and does not stop the
  // rest.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); i++) {
    // The shared manifest decides the check per entry: decoded fields, an exact error text, an
    // error prefix, or else any non-empty error.
    if (expected[i]["ok"].get<bool>()) {
      EXPECT_EQ(lines[i]["subject"], expected[i]["mail"]["Subject"]);
      EXPECT_EQ(lines[i]["msg_id"], expected[i]["mail"]["MsgID"]);
      EXPECT_EQ(lines[i]["body"], expected[i]["mail"]["Body"]);
    } else if (expected[i].value("error_text", nlohmann::json()).is_string()) {
      EXPECT_EQ(lines[i]["error"], expected[i]["error_text"]);
    } else if (expected[i].value("error_text_prefix", nlohmann::json()).is_string()) {
      EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with(expected[i]["error_text_prefix"].get<std::string>()));
    } else {
      // The wording is open here; the entry must still be refused.
      EXPECT_FALSE(lines[i]["error"].get<std::string>().empty());
    }
  }

  // state open reads a sealed state document as base64 on stdin and must print the fixture's JSON
  // byte for byte.
  auto st = testproc::run({kCli, "state", "open", "--keyfile", testdata::path("interop/keys/alice.pem")},
                          testdata::readText("interop/state/alice_full.sealed.b64"));
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(st.out, testdata::readText("interop/state/alice_full.json"));
}

}  // namespace
