// tovra-relay's command line: the account admin commands on the database file,
// and what serve refuses before it listens.
#include "tests/relay/harness.h"

namespace relaytest {
namespace {

// Compressed public keys in hex: a 02 or 03 prefix byte, then 64 hex digits of x coordinate. The
// refusal cases below build their malformed keys from kAlicePub, so the key material is the same
// in each and only the form is wrong.
const std::string kAlicePub = "023029a16ebd2904b27c3afaca370b59e85ce0a5c36e8eebadee458bfaca6cd316";
const std::string kBobPub = "032fe916f4596239aebae1fdca794192a9a68374093ddf47c48177928e1c94c004";

// The help text must exit 0 and name every command form. An empty command line, an unknown
// command, a bare "account", an unknown account subcommand and "serve" without --db must each exit
// 1 with something on stderr.
TEST(RelayCli, HelpAndUnknownCommands) {
  auto help = relayCmd({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only substrings are checked, so the help wording can change freely as long as each form still
  // appears.
  for (const char* cmd : {"serve --db", "account add", "account topup", "account list"})
    EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"account"}, {"account", "remove", "x"}, {"serve"}}) {
    // The empty argument vector is included on purpose: running with no arguments is an error, not
    // a default action.
    auto o = relayCmd(args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(args);
    EXPECT_FALSE(o.err.empty()) << testing::PrintToString(args);
  }
}

// alice is added with defaults. bob uses the joined "--pubkey=" spelling, explicit balance and
// postage, and a name with a dot, hyphen, digit and underscore, showing that each of these is
// accepted.
TEST(RelayCli, AccountsAddTopupList) {
  TempDir dir;
  const std::string db = dir.path() + "/r.db";
  auto add = relayCmd({"account", "add", "alice", "--pubkey", kAlicePub, "--db", db});
  ASSERT_EQ(add.status, 0) << add.err;
  add = relayCmd({"account", "add", "bob.b-2_x", "--pubkey=" + kBobPub, "--balance-sats", "150", "--postage-sats",
                  "25", "--db", db});
  ASSERT_EQ(add.status, 0) << add.err;
  auto top = relayCmd({"account", "topup", "alice", "42", "--db", db});
  ASSERT_EQ(top.status, 0) << top.err;
  // alice starts at balance 0, so the top-up of 42 leaves exactly 42. The new balance is printed
  // in sats on stdout.
  EXPECT_EQ(top.out, "alice: balance 42 sats\n");

  auto list = relayCmd({"account", "list", "--db", db});
  ASSERT_EQ(list.status, 0) << list.err;
  // Tab-separated with a header row. alice's postage of 10 is the default, since her add gave
  // none. The rows are in both insertion and name order here, so the test does not tell those two
  // orders apart.
  EXPECT_EQ(list.out,
            "name\tpubkey\tbalance_sats\tpostage_sats\n"
            "alice\t" + kAlicePub + "\t42\t10\n"
            "bob.b-2_x\t" + kBobPub + "\t150\t25\n");
}

TEST(RelayCli, AccountAddRefusals) {
  TempDir dir;
  const std::string db = dir.path() + "/r.db";
  ASSERT_EQ(relayCmd({"account", "add", "alice", "--pubkey", kAlicePub, "--db", db}).status, 0);

  // xonly drops the prefix byte. uncompressed uses the 04 prefix with both coordinates. Both must
  // be refused, because only the 33-byte compressed form is accepted.
  const std::string xonly = kAlicePub.substr(2);
  const std::string uncompressed =
      "043029a16ebd2904b27c3afaca370b59e85ce0a5c36e8eebadee458bfaca6cd316d7ae197ec5c23dc985063548e4885f41ec31ff44"
      "6a6254319ea54e9832abe174";
  // x = 5 has no point on secp256k1 (5^3 + 7 = 132 is not a square mod p).
  const std::string offCurve = "02" + std::string(62, '0') + "05";
  // Each case lists the arguments after "account" and a substring the error text must contain.
  // Names that are refused include an uppercase letter, a space, 65 characters and the empty
  // string. Amounts that are refused include negatives, words and a 20-digit number too large for
  // 64 bits. A top-up of 0 or less is refused naming SATS, and a top-up without an amount prints
  // usage.
  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  } cases[] = {
      {{"add", "Alice", "--pubkey", kBobPub}, "invalid account name"},
      {{"add", "a b", "--pubkey", kBobPub}, "invalid account name"},
      {{"add", std::string(65, 'x'), "--pubkey", kBobPub}, "invalid account name"},
      {{"add", "", "--pubkey", kBobPub}, "invalid account name"},
      {{"add", "carol"}, "--pubkey"},
      {{"add", "carol", "--pubkey", xonly}, "--pubkey"},
      {{"add", "carol", "--pubkey", uncompressed}, "--pubkey"},
      {{"add", "carol", "--pubkey", "zz" + kBobPub.substr(2)}, "--pubkey"},
      {{"add", "carol", "--pubkey", offCurve}, "--pubkey"},
      {{"add", "alice", "--pubkey", kBobPub}, "already exists"},
      {{"add", "carol", "--pubkey", kBobPub, "--balance-sats", "-5"}, "--balance-sats"},
      {{"add", "carol", "--pubkey", kBobPub, "--postage-sats", "ten"}, "--postage-sats"},
      {{"add", "carol", "--pubkey", kBobPub, "--balance-sats", "99999999999999999999"}, "--balance-sats"},
      {{"add", "carol", "--pubkey", kBobPub, "--colour", "red"}, "unknown option --colour"},
      {{"topup", "nobody", "5"}, "unknown account"},
      {{"topup", "alice", "0"}, "SATS"},
      {{"topup", "alice", "-3"}, "SATS"},
      {{"topup", "alice"}, "usage"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // --db is appended after the positional arguments, so options must be accepted in that
    // position.
    args.insert(args.end(), {"--db", db});
    auto o = relayCmd(args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(args);
    EXPECT_NE(o.err.find(c.errPart), std::string::npos) << testing::PrintToString(args) << ": " << o.err;
  }
  // Nothing of the refused commands reached the database.
  auto list = relayCmd({"account", "list", "--db", db});
  // The duplicate add of alice did not replace her key with bob's, and none of the refused top-ups
  // changed her balance from 0.
  EXPECT_EQ(list.out, "name\tpubkey\tbalance_sats\tpostage_sats\nalice\t" + kAlicePub + "\t0\t10\n");
  // Without --db the command fails instead of falling back to some default file.
  EXPECT_EQ(relayCmd({"account", "list"}).status, 1);  // no --db
}

// serve must exit 1 before printing anything on stdout in each of these cases. The refused
// addresses include wildcard IPv4 and IPv6 and a non-loopback address. The other cases are a port
// above 65535, a token lifetime of 0 and a non-numeric blob size.
TEST(RelayCli, ServeRefusesBadOptions) {
  TempDir dir;
  const std::string db = dir.path() + "/r.db";
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{
           {"--listen", "0.0.0.0:0"},
           {"--listen", "192.168.1.1:0"},
           {"--listen", "[::]:0"},
           {"--listen", "127.0.0.1:70000"},
           {"--token-ttl", "0"},
           {"--max-blob", "abc"},
       }) {
    std::vector<std::string> args = {"serve", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = relayCmd(args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(extra);
    EXPECT_EQ(o.out, "") << testing::PrintToString(extra);
    EXPECT_FALSE(o.err.empty());
  }
}

TEST(RelayCli, ServeStopsCleanlyAndWillNotShareItsPort) {
  TempDir dir;
  const std::string db = dir.path() + "/r.db";
  RelayProcess first(db);
  // Starting the relay creates a blob directory named after the database file with ".blobs"
  // appended.
  EXPECT_TRUE(std::filesystem::is_directory(db + ".blobs"));
  // A second relay on the same port must fail, not quietly take half the connections.
  try {
    // The third argument asks for the first relay's port explicitly. The constructor is expected
    // to throw, with "cannot listen" in its message.
    RelayProcess second(dir.path() + "/other.db", {}, "127.0.0.1:" + std::to_string(first.port()));
    ADD_FAILURE() << "a second relay listens on port " << first.port();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen"), std::string::npos) << e.what();
  }
  // A request without a token getting 401, rather than a connection error, shows that the first
  // relay still answers.
  EXPECT_EQ(Api(first.port()).get("/v1/balance").status, 401);  // the first one still serves
  // A normal stop exits with status 0 and writes "relay stopped" to the log.
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_NE(first.log().find("relay stopped"), std::string::npos) << first.log();
}

}  // namespace
}  // namespace relaytest
