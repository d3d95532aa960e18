// The relay client against a real tovra-relay on loopback, and tovra-cli on top.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/client.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

// keyfile points at the shared interop copy of the key; only CliCommands hands it to tovra-cli,
// through a saved config.
struct User {
  std::string name, keyfile;
  PrivateKey key;
  std::string pubHex;
};

// Throws when the key does not load, so the fixture's constructor fails the test before any relay
// call.
User loadUser(const std::string& name, const std::string& file) {
  auto key = core::LoadKeyFile(testdata::path("interop/keys/" + file), "");
  if (!key) throw std::runtime_error(key.error().message());
  return {name, testdata::path("interop/keys/" + file), *key, base::hexEncode(cx1::crypto::PublicBytes(*key))};
}

// A config without a file path, used by in-process clients; only CliCommands sets a path and saves
// it.
core::Config configFor(const testrelay::Relay& relay, const User& u) {
  core::Config c;
  c.Relay = relay.url();
  c.Name = u.name;
  c.Keyfile = u.keyfile;
  return c;
}

// The pair is static, so its cancel function lives as long as the binary; the 120 s deadline
// starts at the first call and covers every later test too.
base::Context ctx() {
  static auto c = base::Context::background().withTimeout(120s);
  return c.first;
}

// A signed envelope from `from` to the holder of `toPub`, as a sending client builds it.
base::Bytes envelopeTo(const PrivateKey& from, const std::string& toPubHex, std::string_view payload) {
  auto toPub = cx1::crypto::ParsePubKey(testdata::hex(toPubHex));
  cx1::envelope::Envelope e;
  // The relay compares this hash of the recipient's raw key with the account the mail is sent to;
  // the misaddressed case in ForgedAndMisaddressedEnvelopesAreRefused gets its 400 from that.
  e.RecipientHash = cx1::crypto::Sha256(testdata::hex(toPubHex));
  base::randomBytes(e.MsgID.data(), e.MsgID.size());
  e.SenderPubkey = cx1::crypto::PublicBytes(from);
  e.Timestamp = 1760000000;
  // Associated data is RecipientHash followed by MsgID; the recipient must rebuild it in the same
  // order to open the payload, as SendIsChargedAndDelivered does.
  base::Bytes ad(e.RecipientHash.begin(), e.RecipientHash.end());
  ad.insert(ad.end(), e.MsgID.begin(), e.MsgID.end());
  auto box = cx1::crypto::EncryptForRecipient(*toPub, base::asBytes(payload), ad);
  e.PayloadCiphertext = box->Sealed;
  e.EphemeralPubkey = box->EphemeralPubkey;
  // Signed last, once every other field is set; a signed byte changed afterwards makes the relay
  // refuse the envelope.
  auto sig = cx1::crypto::SignEnvelope(e, from);
  e.Signature.assign(sig->begin(), sig->end());
  return *e.MarshalBinary();
}

// Alice has 1000 sats and asks 10 postage, bob has none and asks 25, carol has none and asks 10;
// who can pay and what a mail to bob costs follow from these.
class RelayClient : public ::testing::Test {
 protected:
  RelayClient()
      : alice(loadUser("alice", "alice.pem")), bob(loadUser("bob", "bob.pem")), carol(loadUser("carol", "carol_comment.pem")) {}
  void SetUp() override {
    relay.addAccount("alice", alice.pubHex, 1000, 10);
    relay.addAccount("bob", bob.pubHex, 0, 25);
    relay.addAccount("carol", carol.pubHex, 0, 10);
  }
  // A logged-in client: sends and uploads do not log in by themselves.
  std::shared_ptr<core::Client> client(const User& u) {
    // NewClient makes no request; Auth fetches the token that sends and uploads need.
    auto c = core::NewClient(configFor(relay, u), u.key);
    auto r = c->Auth(ctx());
    if (!r) throw std::runtime_error("login " + u.name + ": " + r.error().message());
    return c;
  }

  testrelay::Relay relay;
  User alice, bob, carol;
};

TEST_F(RelayClient, LoginHappensOnFirstCallAndForgedKeysAreRefused) {
  // Balance on a client without a token logs in first: the token is empty before and set after,
  // and 1000 sats read back as 1000000 msat.
  auto a = core::NewClient(configFor(relay, alice), alice.key);
  EXPECT_EQ(a->getToken(), "");
  auto bal = a->Balance(ctx());
  ASSERT_TRUE(bal) << bal.error().message();
  EXPECT_EQ(*bal, 1000 * 1000);
  EXPECT_NE(a->getToken(), "");

  // Bob's key under alice's name: the relay refuses the login, and the wrapped call
  // ends with the login's error.
  core::Config forged = configFor(relay, alice);
  // Alice's name paired with bob's key.
  auto f = core::NewClient(forged, bob.key);
  auto r = f->Balance(ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("auth failed (401): ")) << r.error().message();

  // An account name the relay does not know is refused like a wrong key, with a 401.
  auto unknown = core::NewClient(configFor(relay, User{"nobody", alice.keyfile, alice.key, alice.pubHex}), alice.key);
  EXPECT_TRUE(unknown->Auth(ctx()).error().message().starts_with("auth failed (401): "));
}

TEST(RelayClientTokens, ExpiredTokenLeadsToOneNewLogin) {
  // Tokens live one second on this relay; after the 2.5 s sleep the first has expired, so the next
  // Balance logs in again and gets a different token, and 5 sats read as 5000 msat.
  testrelay::Relay relay({"--token-ttl", "1"});
  User alice = loadUser("alice", "alice.pem");
  relay.addAccount("alice", alice.pubHex, 5, 10);
  auto c = core::NewClient(configFor(relay, alice), alice.key);
  ASSERT_TRUE(c->Balance(ctx()));
  std::string first = c->getToken();
  std::this_thread::sleep_for(2500ms);
  auto bal = c->Balance(ctx());
  ASSERT_TRUE(bal) << bal.error().message();
  EXPECT_EQ(*bal, 5000);
  EXPECT_NE(c->getToken(), first);
}

TEST_F(RelayClient, Profiles) {
  auto p = client(alice)->Profile(ctx(), "bob");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Pubkey, bob.pubHex);
  EXPECT_EQ(p->PostageSats, 25);
  auto missing = client(alice)->Profile(ctx(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(": 404 "), std::string::npos) << missing.error().message();
}

TEST_F(RelayClient, SendIsChargedAndDelivered) {
  auto a = client(alice), b = client(bob);
  base::Bytes env = envelopeTo(alice.key, bob.pubHex, R"({"subject":"Hallo"})");
  auto sent = a->SendRaw(ctx(), "bob", env);
  ASSERT_TRUE(sent) << sent.error().message();
  auto decoded = cx1::envelope::Decode(env);
  // The returned ID is the hex of the MsgID inside the envelope.
  EXPECT_EQ(sent->MsgID, base::hexEncode(decoded->MsgID));
  EXPECT_FALSE(sent->Status.empty());

  // Postage moves from sender to recipient: alice 1000 − 25 = 975 sats, bob 0 + 25, both in msat.
  EXPECT_EQ(*a->Balance(ctx()), (1000 - 25) * 1000);
  EXPECT_EQ(*b->Balance(ctx()), 25 * 1000);

  auto page = b->Inbox(ctx(), 0, 1000);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Messages.size(), 1u);
  const auto& m = page->Messages[0];
  EXPECT_EQ(m.Seq, 1);
  EXPECT_EQ(m.ReceivedSats, 25);
  EXPECT_GT(m.ReceivedAt, 0);
  // The relay returns the envelope byte for byte, base64-encoded.
  EXPECT_EQ(*base::base64Decode(m.EnvelopeB64), env);
  // The recipient opens what the sender sealed.
  base::Bytes ad(decoded->RecipientHash.begin(), decoded->RecipientHash.end());
  ad.insert(ad.end(), decoded->MsgID.begin(), decoded->MsgID.end());
  auto plain = cx1::crypto::DecryptForRecipient(bob.key, decoded->EphemeralPubkey, decoded->PayloadCiphertext, ad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::toString(*plain), R"({"subject":"Hallo"})");

  // A second mail gets the next sequence number; "after" skips what was seen.
  ASSERT_TRUE(a->SendRaw(ctx(), "bob", envelopeTo(alice.key, bob.pubHex, "{}")));
  // after = 1 skips the first mail, so only the second, with Seq 2, comes back.
  auto next = b->Inbox(ctx(), 1, 1000);
  ASSERT_EQ(next->Messages.size(), 1u);
  EXPECT_EQ(next->Messages[0].Seq, 2);

  // Both sides see the postage in their statements.
  auto sa = a->Statement(ctx());
  auto sb = b->Statement(ctx());
  ASSERT_TRUE(sa && sb);
  // Counts rows of one sat amount whose msat field matches it; two mails give two rows on each
  // side, −25 for alice and +25 for bob.
  auto postage = [](const std::vector<core::StatementRow>& rows, std::int64_t sat) {
    return std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.Sat == sat && r.Msat == sat * 1000; });
  };
  EXPECT_EQ(postage(*sa, -25), 2);
  EXPECT_EQ(postage(*sb, 25), 2);
}

// Carol has 0 sats and bob asks 25: the send is refused with the relay's German text, and neither
// her balance nor bob's inbox changes.
TEST_F(RelayClient, SendWithoutBalanceIsRefusedAndChangesNothing) {
  auto c = client(carol);
  auto r = c->SendRaw(ctx(), "bob", envelopeTo(carol.key, bob.pubHex, "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Guthaben unzureichend");
  EXPECT_EQ(*c->Balance(ctx()), 0);
  EXPECT_TRUE(client(bob)->Inbox(ctx(), 0, 1000)->Messages.empty());
}

TEST_F(RelayClient, ForgedAndMisaddressedEnvelopesAreRefused) {
  auto a = client(alice);
  // Signed by bob but sent on alice's login.
  auto notMine = a->SendRaw(ctx(), "carol", envelopeTo(bob.key, carol.pubHex, "{}"));
  ASSERT_FALSE(notMine);
  EXPECT_TRUE(notMine.error().message().starts_with("send: 403 ")) << notMine.error().message();
  // Addressed to carol's key but sent to bob.
  auto misaddressed = a->SendRaw(ctx(), "bob", envelopeTo(alice.key, carol.pubHex, "{}"));
  ASSERT_FALSE(misaddressed);
  EXPECT_TRUE(misaddressed.error().message().starts_with("send: 400 ")) << misaddressed.error().message();
  // A changed byte under the signature.
  base::Bytes tampered = envelopeTo(alice.key, bob.pubHex, "{}");
  tampered[tampered.size() - 40] ^= 1;
  auto forged = a->SendRaw(ctx(), "bob", tampered);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().message().starts_with("send: 4")) << forged.error().message();
  // Garbage is not an envelope.
  auto garbage = a->SendRaw(ctx(), "bob", base::asBytes("hello"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("send: 400 ")) << garbage.error().message();

  // None of the four refused sends cost alice anything or reached an inbox.
  EXPECT_EQ(*a->Balance(ctx()), 1000 * 1000);
  EXPECT_TRUE(client(bob)->Inbox(ctx(), 0, 1000)->Messages.empty());
  EXPECT_TRUE(client(carol)->Inbox(ctx(), 0, 1000)->Messages.empty());
}

// PushState takes the version a change is based on: from 0 it yields version 1, and a second push
// still based on 0 gets a 409 and leaves "first" in place.
TEST_F(RelayClient, StateVersionsAndConflicts) {
  auto a = client(alice);
  auto st = a->State(ctx());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Version, 0);
  EXPECT_TRUE(st->State.empty());

  auto v1 = a->PushState(ctx(), 0, base::base64Encode(base::asBytes("first")));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(*v1, 1);
  auto stale = a->PushState(ctx(), 0, base::base64Encode(base::asBytes("stale")));
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("409"), std::string::npos) << stale.error().message();

  st = a->State(ctx());
  EXPECT_EQ(st->Version, 1);
  EXPECT_EQ(base::toString(st->State), "first");
  // Each account has its own document.
  EXPECT_EQ(client(bob)->State(ctx())->Version, 0);
}

TEST_F(RelayClient, BlobsPlainAndChunked) {
  auto a = client(alice);
  base::Bytes small = base::randomBytes(1000);
  auto sha = a->UploadBlob(ctx(), small);
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, base::hexEncode(cx1::crypto::Sha256(small)));
  // Another account fetches it by digest, as a mail's recipient does.
  EXPECT_EQ(*client(bob)->Blob(ctx(), *sha), small);

  // Two full chunks and 12345 bytes, so SplitChunks yields three pieces, the last one short; each
  // is uploaded as its own blob and the manifest lists their digests in order.
  base::Bytes big = base::randomBytes(2 * core::ChunkSize + 12345);
  core::Manifest m;
  m.Size = static_cast<std::int64_t>(big.size());
  for (auto piece : core::SplitChunks(big)) {
    auto id = a->UploadBlob(ctx(), piece);
    ASSERT_TRUE(id) << id.error().message();
    m.Chunks.push_back(*id);
  }
  // The manifest is uploaded like any blob; bob fetches it by digest, parses it back equal to m
  // and rebuilds big from its chunks.
  auto text = core::ManifestBytes(m);
  auto mid = a->UploadBlob(ctx(), base::asBytes(*text));
  ASSERT_TRUE(mid);

  auto b = client(bob);
  auto fetched = core::ParseManifest(*b->Blob(ctx(), *mid));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, m);
  base::Bytes joined;
  for (const auto& c : fetched->Chunks) {
    auto part = b->Blob(ctx(), c);
    ASSERT_TRUE(part);
    joined.insert(joined.end(), part->begin(), part->end());
  }
  EXPECT_EQ(joined, big);

  // One blob larger than a chunk is refused by the relay.
  auto tooBig = a->UploadBlob(ctx(), base::Bytes(core::ChunkSize + 1, 7));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().message().starts_with("blob upload (413): ")) << tooBig.error().message();
  // A digest nothing was uploaded under gives a 404.
  auto unknown = a->Blob(ctx(), std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find(": 404 "), std::string::npos);
}

TEST_F(RelayClient, DriveQuotaPurchaseAndDeletion) {
  auto a = client(alice);
  auto u = a->DriveUsage(ctx());
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->Enabled);
  EXPECT_EQ(u->UsedBytes, 0);
  ASSERT_FALSE(u->Tiers.empty());
  std::int64_t quota = u->QuotaBytes;

  base::Bytes chunk = base::randomBytes(300000);
  // A blob of kind drive counts toward drive usage by its size: 300000 bytes uploaded, 300000
  // used.
  auto sha = a->UploadBlobKind(ctx(), chunk, "drive");
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(a->DriveUsage(ctx())->UsedBytes, 300000);

  // Carol cannot pay for a tier; alice can.
  auto poor = client(carol)->BuyTier(ctx(), 0);
  ASSERT_FALSE(poor);
  EXPECT_NE(poor.error().message().find(": 402 "), std::string::npos) << poor.error().message();
  // Tier 0 is the first one listed; the assertion makes sure alice's 1000 sats cover it.
  const auto tier = u->Tiers[0];
  ASSERT_LE(tier.Sats, 1000) << "the test account cannot afford the first tier";
  ASSERT_TRUE(a->BuyTier(ctx(), 0));
  auto after = a->DriveUsage(ctx());
  // The quota grows by the tier's GB times 2^30 bytes, and the balance drops by its price in msat.
  EXPECT_EQ(after->QuotaBytes, quota + tier.GB * (std::int64_t{1} << 30));
  EXPECT_EQ(*a->Balance(ctx()), (1000 - tier.Sats) * 1000);

  // Deleting the drive blob brings the used count back to 0.
  ASSERT_TRUE(a->DeleteDriveBlob(ctx(), *sha));
  EXPECT_EQ(a->DriveUsage(ctx())->UsedBytes, 0);
}

TEST_F(RelayClient, StatementJsonAndCsv) {
  auto a = client(alice);
  ASSERT_TRUE(a->SendRaw(ctx(), "bob", envelopeTo(alice.key, bob.pubHex, "{}")));
  auto rows = a->Statement(ctx());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);  // the opening top-up and the postage
  EXPECT_EQ((*rows)[0].Art, "topup");
  EXPECT_EQ((*rows)[0].Sat, 1000);
  EXPECT_EQ((*rows)[1].Sat, -25);
  for (const auto& r : *rows) EXPECT_FALSE(r.Zeit.empty());

  auto csv = a->CsvStatement(ctx());
  ASSERT_TRUE(csv) << csv.error().message();
  std::string text = base::toString(*csv);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // header and two rows
  EXPECT_NE(text.find("topup"), std::string::npos);
}

// tovra-cli's relay commands with a real configuration file.
TEST_F(RelayClient, CliCommands) {
  std::string cfgPath = relay.dir() + "/alice.json";
  core::Config cfg = configFor(relay, alice);
  cfg.path = cfgPath;
  ASSERT_TRUE(cfg.Save());
  const std::string cli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";

  auto who = testproc::run({cli, "--config", cfgPath, "whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  // whoami prints account, relay URL, public key and balance in sats, one per line.
  EXPECT_EQ(who.out, "account alice\nrelay " + relay.url() + "\npubkey " + alice.pubHex + "\nbalance 1000 sats\n");

  // --config also works after the subcommand and in --config=value form; --msat prints the bare
  // msat number.
  auto bal = testproc::run({cli, "balance", "--config=" + cfgPath, "--msat"});
  EXPECT_EQ(bal.out, "1000000\n");
  // The configuration may also come from the environment.
  auto envBal = testproc::run({cli, "balance"}, "", {{"TOVRA_CONFIG", cfgPath}});
  EXPECT_EQ(envBal.out, "1000 sats\n") << envBal.err;

  auto prof = testproc::run({cli, "--config", cfgPath, "profile", "bob"});
  EXPECT_EQ(prof.out, R"({"pubkey":")" + bob.pubHex + R"(","postage_sats":25})" "\n");

  std::string file = relay.dir() + "/upload.bin";
  base::Bytes data = base::randomBytes(50000);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
  auto put = testproc::run({cli, "--config", cfgPath, "blob", "put", file, "--kind", "drive"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, base::hexEncode(cx1::crypto::Sha256(data)) + "\n");
  // put prints the digest and a newline; the first 64 characters are the digest alone.
  auto get = testproc::run({cli, "--config", cfgPath, "blob", "get", put.out.substr(0, 64)});
  EXPECT_EQ(get.out, base::toString(data));

  auto missing = testproc::run({cli, "--config", relay.dir() + "/none.json", "whoami"});
  EXPECT_EQ(missing.status, 1);
  // A missing config file gives status 1 and this exact text on stderr.
  EXPECT_EQ(missing.err, "config: open " + relay.dir() + "/none.json: no such file or directory\n");
}

// Sends and uploads do not log in on their own: without a token the relay's 401
// is final.
TEST_F(RelayClient, SendAndUploadNeedAnEarlierLogin) {
  // No Auth call, so this client holds no token.
  auto fresh = core::NewClient(configFor(relay, alice), alice.key);
  auto sent = fresh->SendRaw(ctx(), "bob", envelopeTo(alice.key, bob.pubHex, "{}"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("send: 401 ")) << sent.error().message();
  auto up = fresh->UploadBlob(ctx(), base::asBytes("x"));
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message().starts_with("blob upload (401): ")) << up.error().message();
  // Neither failed call logged in on its own.
  EXPECT_EQ(fresh->getToken(), "");
}

}  // namespace
