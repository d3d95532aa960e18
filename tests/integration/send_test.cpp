// Sending and receiving mail through a real tovra-relay on loopback: alice
// composes with a large (chunked) and a small attachment, bob's client fetches
// the inbox, decodes the mail and reassembles the attachments from the relay.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/client.h"
#include "core/config.h"
#include "core/mail.h"
#include "core/send.h"
#include "cx1/crypto.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

// A test identity: the relay account name, the private key read from test data, and the hex public
// key. The relay account is registered with that hex key, and a decoded mail must report it as its
// sender.
struct User {
  std::string name;
  PrivateKey key;
  std::string pubHex;
};

User loadUser(const std::string& name, const std::string& file) {
  // The key files are read with an empty passphrase. A load failure throws, so the fixture
  // constructor fails instead of running a test without a key.
  auto key = core::LoadKeyFile(testdata::path("interop/keys/" + file), "");
  if (!key) throw std::runtime_error(key.error().message());
  return {name, *key, base::hexEncode(cx1::crypto::PublicBytes(*key))};
}

base::Context ctx() {
  // The static context is created on the first call and then shared by every test in this binary.
  // Its 240-second deadline therefore counts from that first call, not from the start of each
  // test.
  static auto c = base::Context::background().withTimeout(240s);
  return c.first;
}

class SendThroughRelay : public ::testing::Test {
 protected:
  SendThroughRelay() : alice(loadUser("alice", "alice.pem")), bob(loadUser("bob", "bob.pem")) {}
  void SetUp() override {
    // The third argument is the starting balance and the fourth the postage the account charges.
    // In the Refusals test, "poor" starts at 0 and cannot pay bob's 25; bob's mail later shows
    // ReceivedSats of 25.
    relay.addAccount("alice", alice.pubHex, 1000, 10);
    relay.addAccount("bob", bob.pubHex, 0, 25);
  }
  // Logged in first: sends and uploads do not log in by themselves.
  std::shared_ptr<core::Client> client(const User& u) {
    core::Config cfg;
    cfg.Relay = relay.url();
    cfg.Name = u.name;
    auto c = core::NewClient(cfg, u.key);
    // A failed login throws with the user's name, so a broken fixture shows up here rather than as
    // a puzzling send error later.
    if (auto r = c->Auth(ctx()); !r) throw std::runtime_error("login " + u.name + ": " + r.error().message());
    return c;
  }

  testrelay::Relay relay;
  User alice, bob;
};

// An attachment's content as a reader gets it: one blob, or a manifest's chunks joined.
base::Bytes fetchAttachment(core::Client& c, const core::Attachment& a) {
  // a.SHA256 names the whole content for a plain attachment, or the manifest blob for a chunked
  // one.
  auto blob = c.Blob(ctx(), a.SHA256);
  if (!blob) throw std::runtime_error(blob.error().message());
  if (!a.Chunked) return *blob;
  auto m = core::ParseManifest(*blob);
  if (!m) throw std::runtime_error(m.error().message());
  // The manifest's chunk list is checked against the chunk count the mail itself carries, for
  // example 3 for the video in the first test.
  if (static_cast<std::int64_t>(m->Chunks.size()) != a.Chunks) throw std::runtime_error("chunk count differs");
  base::Bytes joined;
  // Chunks are fetched and appended in manifest order. The caller compares the joined bytes with
  // the original, so any reordering fails the test.
  for (const auto& sha : m->Chunks) {
    auto part = c.Blob(ctx(), sha);
    if (!part) throw std::runtime_error(part.error().message());
    joined.insert(joined.end(), part->begin(), part->end());
  }
  // The joined length must equal the manifest's Size. A missing or truncated chunk is therefore
  // caught here, not only by the caller's byte comparison.
  if (static_cast<std::int64_t>(joined.size()) != m->Size) throw std::runtime_error("manifest size differs");
  return joined;
}

TEST_F(SendThroughRelay, MailWithChunkedAndSmallAttachmentArrivesIntact) {
  const base::Bytes big = base::randomBytes(3 * core::ChunkSize);
  const base::Bytes small = base::toBytes("Protokoll vom Dienstag\n");

  core::ComposeOpts o;
  // The name is padded with spaces, and the send is still expected to reach bob.
  o.To = " bob ";
  o.Subject = "Urlaubsfotos";
  o.Body = "Hallo Bob,\nanbei das Video und die Notiz.\n";
  o.Attachments = {{"video.mp4", big}, {"notiz.txt", small}};
  std::vector<std::string> steps;
  // The callback captures steps by reference and records one step per chunk of the large
  // attachment, then one for the small attachment, in upload order.
  o.OnProgress = [&](const std::string& s) { steps.push_back(s); };
  auto a = client(alice);
  auto sent = core::ComposeAndSend(ctx(), *a, alice.key, o);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"„video.mp4“: Scheibe 1/3…", "„video.mp4“: Scheibe 2/3…",
                                             "„video.mp4“: Scheibe 3/3…", "„notiz.txt“…"}));
  // 64 characters, the length of a 32-byte value in hex.
  EXPECT_EQ(sent->MsgID.size(), 64u);
  EXPECT_FALSE(sent->Status.empty());

  auto b = client(bob);
  auto page = b->Inbox(ctx(), 0, 50);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->Messages.size(), 1u);
  auto mail = core::DecodeMail(bob.key, page->Messages[0]);
  ASSERT_TRUE(mail.has_value()) << mail.error().message();

  EXPECT_EQ(mail->MsgID, sent->MsgID);
  EXPECT_EQ(mail->Subject, o.Subject);
  EXPECT_EQ(mail->Body, o.Body);
  EXPECT_TRUE(mail->Headers.empty());
  EXPECT_EQ(mail->SenderPub, alice.pubHex);
  // SenderShort is the first 12 hex characters of the sender's public key.
  EXPECT_EQ(mail->SenderShort, alice.pubHex.substr(0, 12));
  EXPECT_FALSE(mail->Signup);
  EXPECT_EQ(mail->ReceivedSats, 25);
  ASSERT_EQ(mail->Attachments.size(), 2u);
  const auto& v = mail->Attachments[0];
  const auto& n = mail->Attachments[1];
  EXPECT_EQ(v.Name, "video.mp4");
  EXPECT_EQ(v.Size, 3 * 1048576);
  EXPECT_TRUE(v.Chunked);
  EXPECT_EQ(v.Chunks, 3);
  // The small attachment is stored unchunked, so Chunked is false and Chunks is 0. Its own SHA256
  // is reused because the test never computes the hash itself.
  EXPECT_EQ(n, (core::Attachment{n.SHA256, "notiz.txt", static_cast<std::int64_t>(small.size()), false, 0}));
  // BlobRefs holds the top-level blob of each attachment in attachment order. For the video this
  // is the manifest hash, not its chunk hashes.
  EXPECT_EQ(mail->BlobRefs, (std::vector<std::string>{v.SHA256, n.SHA256}));

  // EXPECT_TRUE with == is used so that a failure does not print megabytes of bytes.
  EXPECT_TRUE(fetchAttachment(*b, v) == big) << "chunked attachment differs";
  EXPECT_EQ(fetchAttachment(*b, n), small);

  // The mail is bob's alone.
  EXPECT_FALSE(core::DecodeMail(alice.key, page->Messages[0]).has_value());
}

// Counts each blob-upload request line in the relay log. Each search resumes one past the previous
// hit, and a log with no such line gives 0.
std::size_t blobUploads(const std::string& relayLog) {
  std::size_t n = 0;
  for (std::size_t at = relayLog.find("POST /v1/blob"); at != std::string::npos;
       at = relayLog.find("POST /v1/blob", at + 1))
    n++;
  return n;
}

// Forwarding sends the received attachments by their blob references: the new
// recipient reads the same blobs, and nothing is uploaded again. A reference
// the relay no longer holds stops the forward before anything is sent.
TEST_F(SendThroughRelay, ForwardReusesTheBlobs) {
  // 2 * ChunkSize + 17 gives three chunks, the last holding only 17 bytes.
  const base::Bytes big = base::randomBytes(2 * core::ChunkSize + 17);
  const base::Bytes small = base::toBytes("Notiz\n");
  core::ComposeOpts o;
  o.To = "bob";
  o.Subject = "Original";
  o.Body = "mit Anhängen";
  o.Attachments = {{"gross.bin", big}, {"notiz.txt", small}};
  ASSERT_TRUE(core::ComposeAndSend(ctx(), *client(alice), alice.key, o).has_value());

  auto b = client(bob);
  auto page = b->Inbox(ctx(), 0, 50);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->Messages.size(), 1u);
  auto mail = core::DecodeMail(bob.key, page->Messages[0]);
  ASSERT_TRUE(mail.has_value()) << mail.error().message();
  ASSERT_EQ(mail->Attachments.size(), 2u);

  // Taken after the original send, so only uploads made by the forward could raise the count.
  const std::size_t uploadsBefore = blobUploads(relay.log());
  core::ComposeOpts fwd;
  fwd.To = "alice";
  fwd.Subject = "Fwd: Original";
  fwd.Body = "weitergeleitet";
  // Forwarded carries the received attachment records, hashes included, not their content.
  fwd.Forwarded = mail->Attachments;
  auto sent = core::ComposeAndSend(ctx(), *b, bob.key, fwd);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(blobUploads(relay.log()), uploadsBefore) << relay.log();

  auto a = client(alice);
  auto inbox = a->Inbox(ctx(), 0, 50);
  ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
  ASSERT_EQ(inbox->Messages.size(), 1u);
  auto got = core::DecodeMail(alice.key, inbox->Messages[0]);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Subject, "Fwd: Original");
  EXPECT_EQ(got->Attachments, mail->Attachments);
  // Identical attachment records and blob references show the forward points at the very blobs
  // alice first uploaded.
  EXPECT_EQ(got->BlobRefs, mail->BlobRefs);
  EXPECT_TRUE(fetchAttachment(*a, got->Attachments[0]) == big);
  EXPECT_EQ(fetchAttachment(*a, got->Attachments[1]), small);

  // A reference to a blob the relay does not hold: refused, nothing sent.
  core::ComposeOpts gone = fwd;
  // A well-formed 64-character hash for which the relay holds no blob.
  gone.Forwarded = {core::Attachment{std::string(64, 'a'), "weg.pdf", 10, false, 0}};
  auto refused = core::ComposeAndSend(ctx(), *b, bob.key, gone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "weitergeleiteter Anhang \"weg.pdf\" ist auf dem Relay nicht mehr abrufbar: "))
      << refused.error().message();
  auto after = a->Inbox(ctx(), 0, 50);
  ASSERT_TRUE(after.has_value());
  // Alice still has only the earlier forward, so the refused one was never sent.
  EXPECT_EQ(after->Messages.size(), 1u);
}

TEST_F(SendThroughRelay, Refusals) {
  // The account is registered with carol's public key, a zero balance and postage of 10.
  relay.addAccount("poor", testdata::manifest()["keys"]["carol"]["pub_compressed_hex"], 0, 10);
  auto a = client(alice);

  core::ComposeOpts o;
  o.Subject = "s";
  o.Body = "b";
  o.To = "niemand";
  auto unknown = core::ComposeAndSend(ctx(), *a, alice.key, o);
  ASSERT_FALSE(unknown.has_value());
  // The unknown name fails at the profile look-up, and the error quotes the request and its 404
  // status.
  EXPECT_TRUE(unknown.error().message().starts_with("Profil nicht gefunden: GET /v1/profile/niemand: 404 "))
      << unknown.error().message();

  // A sender whose balance does not cover bob's postage.
  auto carolKey = PrivateKey::FromBytes(testdata::hex(testdata::manifest()["keys"]["carol"]["priv_hex"]));
  // The hex public key is left empty because client() uses only the name and the key.
  User poor{"poor", *carolKey, ""};
  o.To = "bob";
  auto broke = core::ComposeAndSend(ctx(), *client(poor), poor.key, o);
  ASSERT_FALSE(broke.has_value());
  EXPECT_EQ(broke.error().message(), "Guthaben unzureichend");

  // A client whose key does not match its account's profile key: the relay
  // refuses the login that the profile look-up needs, before any upload.
  core::Config cfg;
  cfg.Relay = relay.url();
  cfg.Name = "alice";
  // The client logs in as alice but with bob's key, which does not match alice's registered public
  // key.
  auto forged = core::NewClient(cfg, bob.key);
  o.Attachments = {{"x.txt", base::toBytes("x")}};
  auto r = core::ComposeAndSend(ctx(), *forged, bob.key, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Profil nicht gefunden: auth failed (401): ")) << r.error().message();

  // Nothing arrived for bob.
  auto page = client(bob)->Inbox(ctx(), 0, 50);
  ASSERT_TRUE(page.has_value());
  // None of the three refused sends left a mail for bob, including the one from the underfunded
  // sender.
  EXPECT_TRUE(page->Messages.empty());
}

}  // namespace
