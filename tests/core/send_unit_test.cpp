// ComposeAndSend against a scripted relay: every refusal the relay or the
// profile can produce, the chunking boundary, and what the envelope carries.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/chunks.h"
#include "core/mail.h"
#include "core/send.h"
#include "cx1/crypto.h"
#include "tests/core/relay_fakes.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

// Loads a fixed key from the shared testdata manifest.
PrivateKey keyNamed(const std::string& name) {
  return *PrivateKey::FromBytes(testdata::hex(testdata::manifest()["keys"][name]["priv_hex"]));
}
std::string pubHex(const std::string& name) { return testdata::manifest()["keys"][name]["pub_compressed_hex"]; }

base::Context ctx() {
  // Built on first use and reused by every send in this file.
  static auto c = base::Context::background().withTimeout(120s);
  return c.first;
}

// A relay that knows "alice" (with alice's key unless told otherwise), stores
// uploads under their digest, and accepts sends.
struct FakeRelay {
  // Returns alice's real compressed key and a postage of 10, so sends succeed unless a test
  // changes it.
  std::string profileBody = R"({"pubkey":")" + pubHex("alice") + R"(","postage_sats":10})";
  int profileStatus = 200;
  // Upload number (1-based) that the relay refuses with 413; 0 for none.
  int failUpload = 0;
  // Counts every blob POST, including the one refused with 413.
  int uploadCount = 0;
  fakes::Reply sendReply{202, R"({"msg_id":"relay-id","status":"delivered"})"};
  // Digest hex mapped to the exact bytes uploaded; the refused upload is not stored.
  std::map<std::string, std::string> blobs;
  // Guards the relay state that answer changes while handling requests.
  std::mutex mu;

  fakes::ScriptedServer server{[this](const fakes::Seen& s) { return answer(s); }};

  // Answers by route: the profile GET, the blob POST stored under the SHA-256 hex of its body, and
  // the send POST with sendReply. Anything else gets 404.
  fakes::Reply answer(const fakes::Seen& s) {
    std::lock_guard lock(mu);
    if (s.method == "GET" && s.target.starts_with("/v1/profile/")) return {profileStatus, profileBody};
    if (s.method == "POST" && s.target == "/v1/blob") {
      // The count is incremented before the comparison, so failUpload = 2 refuses the second
      // upload and the count still includes it.
      if (++uploadCount == failUpload) return {413, "blob too large"};
      std::string sha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(s.body)));
      blobs[sha] = s.body;
      return {200, R"({"sha256_hex":")" + sha + R"("})"};
    }
    if (s.method == "POST" && s.target.starts_with("/v1/send?to=")) return sendReply;
    return {404, "not found"};
  }

  // Only the send requests, taken from everything the server recorded.
  std::vector<fakes::Seen> sends() const {
    std::vector<fakes::Seen> out;
    for (auto& s : server.requests())
      if (s.target.starts_with("/v1/send")) out.push_back(s);
    return out;
  }
};

struct Sender {
  // key is initialized before the constructor body runs, so NewClient gets bob's key.
  explicit Sender(const FakeRelay& relay) {
    core::Config cfg;
    cfg.Relay = relay.server.url();
    cfg.Name = "bob";
    client = core::NewClient(cfg, key);
  }
  base::Result<core::SendResult> send(const core::ComposeOpts& o) { return core::ComposeAndSend(ctx(), *client, key, o); }
  PrivateKey key = keyNamed("bob");
  std::shared_ptr<core::Client> client;
};

// The envelope of the last send, decoded by its recipient.
core::Mail receivedByAlice(const FakeRelay& relay) {
  auto sends = relay.sends();
  if (sends.empty()) throw std::runtime_error("nothing was sent");
  core::InboxMessage m;
  m.EnvelopeB64 = base::base64Encode(base::asBytes(sends.back().body));
  auto mail = core::DecodeMail(keyNamed("alice"), m);
  if (!mail) throw std::runtime_error(mail.error().message());
  return *mail;
}

core::ComposeOpts toAlice(std::vector<core::ComposeAttachment> atts = {}) {
  core::ComposeOpts o;
  o.To = "alice";
  o.Subject = "Betreff";
  o.Body = "Text";
  o.Attachments = std::move(atts);
  return o;
}

// Deterministic bytes that vary with position (i = 7 gives 7*31+1 = 218), so a chunk that is
// swapped or cut in the wrong place changes the joined content.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return b;
}

TEST(ComposeAndSend, RecipientAndProfileRefusals) {
  struct Case {
    std::string name, to, profileBody;
    int profileStatus;
    std::string want;  // exact, or a prefix when it ends in ": "
  };
  // 64 hex digits make 32 bytes with no prefix byte. "05" in front gives 33 bytes, but a
  // compressed point's prefix byte is 02 or 03.
  const std::string x32 = std::string(64, 'a');
  const Case cases[] = {
      {"blank name", " \t\u00a0 ", "", 200, "Empfänger fehlt"},
      {"unknown name", "alice", "no such account", 404, "Profil nicht gefunden: GET /v1/profile/alice: 404 no such account"},
      {"x-only key", "alice", R"({"pubkey":")" + x32 + R"("})", 200, "ungültiger Empfänger-Pubkey"},
      {"not hex", "alice", R"({"pubkey":"zz"})", 200, "ungültiger Empfänger-Pubkey"},
      {"not a point", "alice", R"({"pubkey":"05)" + x32 + R"("})", 200, "Empfänger-Pubkey: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.profileBody = c.profileBody;
    relay.profileStatus = c.profileStatus;
    Sender bob(relay);
    // Every case carries an attachment, so an upload made before the recipient was checked would
    // show up in uploadCount.
    auto r = bob.send([&] {
      auto o = toAlice({{"a.txt", base::toBytes("x")}});
      o.To = c.to;
      return o;
    }());
    ASSERT_FALSE(r.has_value());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Nothing is uploaded or sent for a recipient that cannot be used.
    EXPECT_EQ(relay.uploadCount, 0);
    EXPECT_TRUE(relay.sends().empty());
    // A name that is blank after trimming (NBSP included) is refused before any request, even the
    // profile look-up.
    if (c.name == "blank name") {
      EXPECT_TRUE(relay.server.requests().empty());
    }
  }
}

TEST(ComposeAndSend, NameIsTrimmedAndEnvelopeIsComplete) {
  FakeRelay relay;
  Sender bob(relay);
  auto o = toAlice();
  // Spaces, a no-break space and a newline around the name are trimmed, as the request targets
  // show.
  o.To = "  alice\u00a0\n";
  o.Signup = true;
  auto r = bob.send(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MsgID, "relay-id");
  EXPECT_EQ(r->Status, "delivered");
  auto reqs = relay.server.requests();
  // Exactly the profile look-up and then the send; no upload happens without attachments.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/profile/alice");
  EXPECT_EQ(reqs[1].target, "/v1/send?to=alice");

  // No attachments: no blob references, and an empty list in the payload.
  auto env = cx1::envelope::Decode(base::asBytes(reqs[1].body));
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->BlobRefs.empty());
  EXPECT_FALSE(env->Receipt.has_value());
  EXPECT_TRUE(env->Signup);
  EXPECT_EQ(env->SenderPubkey, cx1::crypto::PublicBytes(bob.key));
  EXPECT_EQ(env->RecipientHash, cx1::crypto::Sha256(testdata::hex(pubHex("alice"))));
  // The envelope's timestamp must be within 600 seconds of now.
  EXPECT_NEAR(static_cast<double>(env->Timestamp),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              600);
  // The associated data is the recipient hash followed by the message id bytes, in that order.
  base::Bytes ad(env->RecipientHash.begin(), env->RecipientHash.end());
  ad.insert(ad.end(), env->MsgID.begin(), env->MsgID.end());
  auto plain = cx1::crypto::DecryptForRecipient(keyNamed("alice"), env->EphemeralPubkey, env->PayloadCiphertext, ad);
  ASSERT_TRUE(plain.has_value());
  // The payload has sorted keys, an empty headers object and an empty attachment list.
  EXPECT_EQ(base::asText(*plain), R"({"attachments":[],"body":"Text","headers":{},"subject":"Betreff"})");
  // The associated data binds the payload to this message id.
  ad.back() ^= 1;
  EXPECT_FALSE(
      cx1::crypto::DecryptForRecipient(keyNamed("alice"), env->EphemeralPubkey, env->PayloadCiphertext, ad));
}

// An attachment of exactly ChunkSize bytes stays one blob; one byte more makes it chunked, as the
// sizes 1048576 and 1048577 below show.
TEST(ComposeAndSend, ChunkingBoundary) {
  FakeRelay relay;
  Sender bob(relay);
  const base::Bytes exact = pattern(core::ChunkSize), over = pattern(core::ChunkSize + 1);
  auto r = bob.send(toAlice({{"genau.bin", exact}, {"drueber.bin", over}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One blob for the first, two chunks and a manifest for the second.
  EXPECT_EQ(relay.uploadCount, 4);

  core::Mail m = receivedByAlice(relay);
  ASSERT_EQ(m.Attachments.size(), 2u);
  const auto& a = m.Attachments[0];
  const auto& b = m.Attachments[1];
  // Fields compared are digest, name, size, chunked flag and chunk count. The chunked attachment's
  // digest names its manifest, not its data.
  EXPECT_EQ(a, (core::Attachment{a.SHA256, "genau.bin", 1048576, false, 0}));
  EXPECT_EQ(b, (core::Attachment{b.SHA256, "drueber.bin", 1048577, true, 2}));
  EXPECT_EQ(m.BlobRefs, (std::vector<std::string>{a.SHA256, b.SHA256}));
  EXPECT_EQ(relay.blobs.at(a.SHA256), base::asText(exact));

  auto man = core::ParseManifest(base::asBytes(relay.blobs.at(b.SHA256)));
  ASSERT_TRUE(man.has_value());
  EXPECT_EQ(man->Size, 1048577);
  ASSERT_EQ(man->Chunks.size(), 2u);
  // The chunks, joined in manifest order, give back the original bytes.
  std::string joined = relay.blobs.at(man->Chunks[0]) + relay.blobs.at(man->Chunks[1]);
  EXPECT_EQ(joined, base::asText(over));

  // The payload lists the unchunked attachment without "chunked"/"chunks".
  auto sends = relay.sends();
  auto env = cx1::envelope::Decode(base::asBytes(sends.back().body));
  base::Bytes ad(env->RecipientHash.begin(), env->RecipientHash.end());
  ad.insert(ad.end(), env->MsgID.begin(), env->MsgID.end());
  auto plain = cx1::crypto::DecryptForRecipient(keyNamed("alice"), env->EphemeralPubkey, env->PayloadCiphertext, ad);
  const std::string text(base::asText(*plain));
  EXPECT_NE(text.find(R"("name":"genau.bin","size":1048576})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"drueber.bin","size":1048577,"chunked":true,"chunks":2})"), std::string::npos);
}

TEST(ComposeAndSend, UploadFailures) {
  // Two full chunks plus 10 bytes, so three chunks and then a manifest.
  const base::Bytes big = pattern(2 * core::ChunkSize + 10);  // three chunks
  struct Case {
    std::string name;
    int failUpload;
    std::vector<core::ComposeAttachment> atts;
    std::string want;
  };
  // Uploading the fourth blob fails on the manifest, so the manifest is uploaded after all three
  // chunks. The attachment name is quoted in the message with its own quote escaped.
  const Case cases[] = {
      {"small attachment", 2, {{"a.txt", base::toBytes("a")}, {"b \"x\".txt", base::toBytes("b")}},
       R"(Anhang "b \"x\".txt": blob upload (413): blob too large)"},
      {"chunk", 2, {{"gross.bin", big}}, R"(Anhang-Chunk "gross.bin": blob upload (413): blob too large)"},
      {"manifest", 4, {{"gross.bin", big}}, R"(Manifest-Upload "gross.bin": blob upload (413): blob too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.failUpload = c.failUpload;
    Sender bob(relay);
    auto r = bob.send(toAlice(c.atts));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // Uploads stop at the first failure and nothing is sent.
    EXPECT_EQ(relay.uploadCount, c.failUpload);
    EXPECT_TRUE(relay.sends().empty());
  }
}

TEST(ComposeAndSend, MalformedBlobIdentifierStopsTheSend) {
  FakeRelay relay;
  // The test expects the second pushed reply, a digest that is not 64 hex digits, to answer the
  // upload.
  relay.server.push({200, R"({"pubkey":")" + pubHex("alice") + R"("})"});
  relay.server.push({200, R"({"sha256_hex":"xyz"})"});
  Sender bob(relay);
  auto r = bob.send(toAlice({{"a.txt", base::toBytes("a")}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(Anhang "a.txt": ungültige Blob-Kennung "xyz")");
  EXPECT_TRUE(relay.sends().empty());
}

TEST(ComposeAndSend, TooManyAttachments) {
  FakeRelay relay;
  Sender bob(relay);
  std::vector<core::ComposeAttachment> atts;
  // 256 attachments, one more than the limit in the message.
  for (int i = 0; i < 256; i++) atts.push_back({"f" + std::to_string(i), base::toBytes(std::to_string(i))});
  auto r = bob.send(toAlice(atts));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Zu viele Anhang-Scheiben (max 255)");
  // All 256 are uploaded before the refusal, so the limit is checked only after the uploads.
  EXPECT_EQ(relay.uploadCount, 256);
  EXPECT_TRUE(relay.sends().empty());
}

TEST(ComposeAndSend, RelayAnswersToTheSend) {
  struct Case {
    std::string name;
    fakes::Reply reply;
    bool ok;
    std::string wantStatus;  // or the exact error
    bool envelopeID;         // MsgID must be the envelope's own
  };
  // 402 maps to a fixed message, and other failures give "send:", the status and the body. A 202
  // counts as success whatever its body: the status comes from the body or defaults to "pending",
  // and the id falls back to the envelope's own.
  const Case cases[] = {
      {"402", {402, "insufficient balance: postage is 10 sats"}, false, "Guthaben unzureichend", false},
      {"202 without msg_id", {202, R"({"status":"queued"})"}, true, "queued", true},
      {"202 undecodable", {202, "kaputt"}, true, "pending", true},
      {"500", {500, "boom"}, false, "send: 500 boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.sendReply = c.reply;
    Sender bob(relay);
    auto r = bob.send(toAlice());
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantStatus);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, c.wantStatus);
    EXPECT_EQ(r->MsgID, receivedByAlice(relay).MsgID);
    // The fallback id is the envelope's id, 64 characters long.
    EXPECT_EQ(r->MsgID.size(), 64u);
  }
}

}  // namespace

namespace {

// The payload must fit one envelope record; a mail whose text is too long is
// refused before the look-up and before any attachment is uploaded (and paid
// for), with a message that names the limit. The largest mail that fits goes out.
TEST(ComposeAndSend, BodyTooLongIsRefusedBeforeAnyUpload) {
  // One 1000-byte attachment, plus a body of n "x" bytes; "x" needs no escaping, so the body adds
  // exactly n bytes to the payload.
  auto withBody = [](std::size_t n) {
    auto o = toAlice({{"anhang.bin", pattern(1000)}});
    o.Body = std::string(n, 'x');
    return o;
  };
  // What subject, attachment list and JSON take besides the body.
  const std::string fixed =
      R"({"attachments":[{"sha256":")" + std::string(64, '0') + R"(","name":"anhang.bin","size":1000}],"body":"","headers":{},"subject":"Betreff"})";
  // Body bytes left once the rest of the payload fills its part of MaxPayloadBytes.
  const std::size_t room = core::MaxPayloadBytes - fixed.size();
  {
    FakeRelay relay;
    Sender bob(relay);
    auto r = bob.send(withBody(room + 1));
    ASSERT_FALSE(r);
    // The reported size is MaxPayloadBytes + 1, which shows the payload counted as the fixed part
    // plus the body.
    EXPECT_EQ(r.error().message(),
              base::format("Nachrichtentext zu lang: Text, Betreff und Anhangliste ergeben %d Bytes, höchstens %d "
                           "Bytes sind möglich",
                           core::MaxPayloadBytes + 1, core::MaxPayloadBytes));
    // No request at all, not even the profile look-up.
    EXPECT_TRUE(relay.server.requests().empty());
  }
  {
    FakeRelay relay;
    Sender bob(relay);
    auto r = bob.send(withBody(room));
    ASSERT_TRUE(r) << r.error().message();
    // The largest body that fits arrives intact at the recipient.
    EXPECT_EQ(receivedByAlice(relay).Body.size(), room);
  }
}

}  // namespace
