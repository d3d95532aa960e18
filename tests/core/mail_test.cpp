// Mail decoding against the shared interop envelopes, and the payload JSON.
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/mail.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"
#include "tests/testdata.h"

namespace {

using cx1::crypto::PrivateKey;
using nlohmann::json;

// Builds a private key from the manifest's priv_hex for the named key. A bad key throws rather
// than returning, and gtest reports the uncaught exception as a failure of the running test.
PrivateKey keyNamed(const std::string& name) {
  auto k = PrivateKey::FromBytes(testdata::hex(testdata::manifest()["keys"][name]["priv_hex"]));
  if (!k) throw std::runtime_error(k.error().message());
  return *k;
}

// Copies the five inbox fields the decoder reads from a manifest entry. at() throws if any of them
// is missing, so an incomplete vector fails the test instead of decoding with default values.
core::InboxMessage entryFrom(const json& j) {
  core::InboxMessage m;
  m.Seq = j.at("seq");
  m.MsgIDB64 = j.at("msg_id_b64");
  m.ReceivedAt = j.at("received_at");
  m.ReceivedSats = j.at("received_sats");
  m.EnvelopeB64 = j.at("envelope_b64");
  return m;
}

// Maps the error_kind names used in the manifest to the library's error kinds, so that a negative
// vector can be checked with error().is(kind). A name not in the table throws, so the check is
// never silently skipped.
const base::Kind* kindNamed(const std::string& name) {
  static const std::map<std::string, const base::Kind*> kinds = {
      {"ErrOpenAEAD", &cx1::crypto::ErrOpenAEAD},      {"ErrOrder", &cx1::envelope::ErrOrder},
      {"ErrSize", &cx1::envelope::ErrSize},            {"ErrUnknownTag", &cx1::envelope::ErrUnknownTag},
      {"ErrShort", &cx1::envelope::ErrShort},          {"ErrMissing", &cx1::envelope::ErrMissing},
      {"ErrMagic", &cx1::envelope::ErrMagic},          {"ErrVersion", &cx1::envelope::ErrVersion},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) throw std::runtime_error("unmapped error kind " + name);
  return it->second;
}

// Compares a decoded mail with the manifest's expected mail field by field. Attachments are
// compared one at a time so that a mismatch names its index through SCOPED_TRACE.
void expectMail(const json& want, const core::Mail& got) {
  EXPECT_EQ(got.Seq, want.at("Seq").get<std::int64_t>());
  EXPECT_EQ(got.MsgID, want.at("MsgID"));
  EXPECT_EQ(got.Subject, want.at("Subject"));
  EXPECT_EQ(got.Body, want.at("Body"));
  EXPECT_EQ(got.Headers, (want.at("Headers").get<std::map<std::string, std::string>>()));
  // The sizes are asserted first, so the loop below never indexes past the end of the shorter
  // list.
  ASSERT_EQ(got.Attachments.size(), want.at("Attachments").size());
  for (std::size_t i = 0; i < got.Attachments.size(); i++) {
    const auto& w = want["Attachments"][i];
    SCOPED_TRACE("attachment " + std::to_string(i));
    EXPECT_EQ(got.Attachments[i],
              (core::Attachment{w.at("SHA256"), w.at("Name"), w.at("Size"), w.at("Chunked"), w.at("Chunks")}));
  }
  EXPECT_EQ(got.BlobRefs, want.at("BlobRefs").get<std::vector<std::string>>());
  EXPECT_EQ(got.ReceivedAt, want.at("ReceivedAt").get<std::int64_t>());
  EXPECT_EQ(got.ReceivedSats, want.at("ReceivedSats").get<std::int64_t>());
  EXPECT_EQ(got.SenderPub, want.at("SenderPub"));
  EXPECT_EQ(got.SenderShort, want.at("SenderShort"));
  EXPECT_EQ(got.Signup, want.at("Signup").get<bool>());
}

// Runs every envelope vector in the manifest. Positive vectors must decode to the expected mail.
// Negative vectors must fail with whichever of exact text, text prefix or error kind the vector
// carries.
TEST(DecodeMail, EveryInteropEnvelope) {
  int positive = 0, negative = 0;
  for (const auto& e : testdata::manifest()["envelopes"]) {
    const std::string name = e["name"];
    SCOPED_TRACE(name);
    const auto& dm = e["decode_mail"];
    auto got = core::DecodeMail(keyNamed(dm["key"]), entryFrom(e["inbox_entry"]));
    if (dm["ok"].get<bool>()) {
      positive++;
      ASSERT_TRUE(got.has_value()) << got.error().message();
      expectMail(dm["mail"], *got);
      continue;
    }
    negative++;
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().message();
    const std::string stage = dm["stage"];
    // error_text is compared only when it is present and a string; any other value in the vector
    // is not checked.
    if (dm.contains("error_text") && dm["error_text"].is_string()) {
      EXPECT_EQ(msg, dm["error_text"]);
    }
    if (dm.contains("error_text_prefix")) {
      EXPECT_TRUE(msg.starts_with(dm["error_text_prefix"].get<std::string>())) << msg;
    }
    if (dm.contains("error_kind") && dm["error_kind"].is_string()) {
      EXPECT_TRUE(got.error().is(*kindNamed(dm["error_kind"]))) << msg;
    }
    if (stage == "signature") {
      // Refused before decryption: neither the decrypt nor the JSON stage shows.
      EXPECT_TRUE(got.error().is(core::ErrBadSignature)) << msg;
      EXPECT_TRUE(msg.starts_with("signature: ")) << msg;
    }
  }
  // The counts pin the vector set: adding or dropping an envelope in the manifest fails here even
  // if every case passes.
  EXPECT_EQ(positive, 10);
  EXPECT_EQ(negative, 12);
}

// Decodes each message of the recorded inbox page with alice's key. Each seq goes to the decoded
// list or the failed list in page order, and both lists must match the manifest's expectations.
TEST(DecodeMail, InteropInboxPage) {
  const auto& page = testdata::manifest()["inbox_page"];
  auto doc = testdata::readJson("interop/" + page["file"].get<std::string>());
  const PrivateKey alice = keyNamed("alice");
  std::vector<std::int64_t> decoded, failed;
  for (const auto& m : doc["messages"]) {
    auto r = core::DecodeMail(alice, entryFrom(m));
    (r ? decoded : failed).push_back(m["seq"]);
  }
  EXPECT_EQ(decoded, page["expect_decoded_seqs"].get<std::vector<std::int64_t>>());
  EXPECT_EQ(failed, page["expect_failed_seqs"].get<std::vector<std::int64_t>>());
}

// An envelope from bob to alice with the given payload text and blob references,
// built and signed the way a sender does.
core::InboxMessage mailToAlice(std::string_view payloadText, std::vector<cx1::envelope::Hash32> refs = {}) {
  const PrivateKey bob = keyNamed("bob");
  const auto alicePub = testdata::hex(testdata::manifest()["keys"]["alice"]["pub_compressed_hex"]);
  cx1::envelope::Envelope env;
  // The recipient hash is the SHA-256 of alice's compressed public key.
  env.RecipientHash = cx1::crypto::Sha256(alicePub);
  // A random MsgID keeps each built envelope distinct. The MsgID also goes into the associated
  // data below.
  base::randomBytes(env.MsgID.data(), env.MsgID.size());
  env.BlobRefs = std::move(refs);
  env.SenderPubkey = cx1::crypto::PublicBytes(bob);
  env.Timestamp = 1760000000;
  // The associated data is RecipientHash followed by MsgID, so the sealed payload is tied to this
  // recipient and this message id.
  base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
  ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());
  auto box = cx1::crypto::EncryptForRecipient(*cx1::crypto::ParsePubKey(alicePub), base::asBytes(payloadText), ad);
  env.PayloadCiphertext = box->Sealed;
  env.EphemeralPubkey = box->EphemeralPubkey;
  // Signing happens after every other field has been set, including the ciphertext and the
  // ephemeral key.
  auto sig = cx1::crypto::SignEnvelope(env, bob);
  env.Signature.assign(sig->begin(), sig->end());
  core::InboxMessage m;
  // Seq 42 is the value PayloadShapes expects on each decoded mail.
  m.Seq = 42;
  m.EnvelopeB64 = base::base64Encode(*env.MarshalBinary());
  return m;
}

// Returns a 32-byte hash with every byte set to fill. In hex, ref(0x11) reads as 64 '1' digits,
// which is why r1 below is std::string(64, '1').
cx1::envelope::Hash32 ref(std::uint8_t fill) {
  cx1::envelope::Hash32 h;
  h.fill(fill);
  return h;
}

// With no attachment list, a null list or an empty list, the two blob refs become attachments
// named anhang-1 and anhang-2, each with size 0 and not chunked. A listed attachment replaces
// them. Missing or null headers decode as an empty map.
TEST(DecodeMail, PayloadShapes) {
  const PrivateKey alice = keyNamed("alice");
  const std::string r1(64, '1'), r2(64, '2');
  struct Case {
    std::string name, payload;
    std::vector<std::string> wantNames;  // attachment names in order
    std::map<std::string, std::string> wantHeaders;
  };
  const Case cases[] = {
      {"missing attachments and headers", R"({"subject":"s","body":"b"})", {"anhang-1", "anhang-2"}, {}},
      {"null attachments and headers", R"({"subject":"s","body":"b","attachments":null,"headers":null})",
       {"anhang-1", "anhang-2"}, {}},
      {"listed attachment wins over refs",
       R"({"subject":"s","body":"b","attachments":[{"sha256":"ab","name":"x.pdf","size":7}],"headers":{"X-A":"1"}})",
       {"x.pdf"}, {{"X-A", "1"}}},
      {"unknown keys ignored", R"({"subject":"s","body":"b","extra":[1,2],"attachments":[]})",
       {"anhang-1", "anhang-2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = core::DecodeMail(alice, mailToAlice(c.payload, {ref(0x11), ref(0x22)}));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Subject, "s");
    EXPECT_EQ(m->Body, "b");
    EXPECT_EQ(m->Headers, c.wantHeaders);
    EXPECT_EQ(m->BlobRefs, (std::vector<std::string>{r1, r2}));
    std::vector<std::string> names;
    for (const auto& a : m->Attachments) names.push_back(a.Name);
    EXPECT_EQ(names, c.wantNames);
    // Only the cases that fall back to refs check whole attachments; each one's hash is the hex of
    // its ref.
    if (c.wantNames[0] == "anhang-1") {
      EXPECT_EQ(m->Attachments[0], (core::Attachment{r1, "anhang-1", 0, false, 0}));
      EXPECT_EQ(m->Attachments[1], (core::Attachment{r2, "anhang-2", 0, false, 0}));
    }
    EXPECT_EQ(m->Seq, 42);
    // SenderShort is the first 12 hex digits of SenderPub.
    EXPECT_EQ(m->SenderShort, m->SenderPub.substr(0, 12));
  }
}

// Each malformed payload must fail with a message that starts with the expected text. Type errors
// name the field and the type involved. For trailing data after valid JSON, only the "payload
// json: " prefix is fixed.
TEST(DecodeMail, PayloadJsonErrors) {
  const PrivateKey alice = keyNamed("alice");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"subject":5})", "payload json: json: cannot unmarshal number 5 into payload.subject of type string"},
      {R"({"headers":{"X":1}})", "payload json: json: cannot unmarshal number 1 into payload.headers of type string"},
      {R"({"headers":[]})", "payload json: json: cannot unmarshal array into payload.headers of type map"},
      {R"({"attachments":[{"size":"7"}]})",
       "payload json: json: cannot unmarshal string into Attachment.size of type int64"},
      {R"([1])", "payload json: json: cannot unmarshal array into payload"},
      {R"({"subject":"s"} x)", "payload json: "},
  };
  for (const auto& [payload, want] : cases) {
    SCOPED_TRACE(payload);
    auto m = core::DecodeMail(alice, mailToAlice(payload));
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().message().starts_with(want)) << m.error().message();
  }
}

// base64 that cannot be read fails at the envelope b64 stage. A mail for alice opened with bob's
// key fails later, at payload decryption, with ErrOpenAEAD.
TEST(DecodeMail, BadBase64AndWrongRecipient) {
  core::InboxMessage m;
  m.EnvelopeB64 = "not base64!";
  auto r = core::DecodeMail(keyNamed("alice"), m);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("envelope b64: illegal base64 data at input byte")) << r.error().message();

  // Addressed to alice, opened with bob's key.
  auto other = core::DecodeMail(keyNamed("bob"), mailToAlice(R"({"subject":"s"})"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "payload decrypt: crypto: aead open failed (wrong key or tampered ciphertext)");
  EXPECT_TRUE(other.error().is(cx1::crypto::ErrOpenAEAD));
}

// Keys are written in alphabetical order. Unset attachments and headers are written as [] and {}.
// Quotes and newlines are escaped, while non-ASCII text and <x> stay literal. chunked and chunks
// appear only when set, so klein.txt, with false and 0, omits both.
TEST(Payload, EncodesKeysInOrderAndOmitsUnsetChunkFields) {
  core::payload p;
  p.Subject = "Grüße <x>";
  p.Body = "a\n\"b\"";
  EXPECT_EQ(*core::encodePayload(p), R"({"attachments":[],"body":"a\n\"b\"","headers":{},"subject":"Grüße <x>"})");

  p.Attachments = {{std::string(64, 'a'), "klein.txt", 5, false, 0}, {std::string(64, 'b'), "gross.bin", 1048577, true, 2}};
  EXPECT_EQ(*core::encodePayload(p),
            R"({"attachments":[{"sha256":")" + std::string(64, 'a') + R"(","name":"klein.txt","size":5},)" +
                R"({"sha256":")" + std::string(64, 'b') +
                R"(","name":"gross.bin","size":1048577,"chunked":true,"chunks":2}],)" +
                R"("body":"a\n\"b\"","headers":{},"subject":"Grüße <x>"})");

  // What the composer writes, the decoder reads back unchanged.
  auto back = core::decodePayload(base::asBytes(*core::encodePayload(p)));
  // Subject, body and attachments come back unchanged after encoding and decoding.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Subject, p.Subject);
  EXPECT_EQ(back->Body, p.Body);
  EXPECT_EQ(back->Attachments, p.Attachments);
}

TEST(Payload, SenderShortIsTwelveHexDigits) {
  // 02ab followed by 0123456789abcdef keeps only its first 12 characters, which gives
  // 02ab01234567.
  EXPECT_EQ(core::senderShort("02ab" + std::string("0123456789abcdef") + std::string(46, '0')), "02ab01234567");
}

}  // namespace
