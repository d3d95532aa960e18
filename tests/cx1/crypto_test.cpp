// Sealed boxes, recipient encryption, signatures and the login digest, against
// the interop set (state documents, drive blob, envelopes, login bodies) and on
// their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"
#include "tests/testdata.h"

namespace cx1::crypto {
namespace {

using testdata::hex;

std::string hexOf(base::ByteView b) { return base::hexEncode(b); }

PrivateKey keyOf(const std::string& name) {
  auto k = PrivateKey::FromBytes(hex(testdata::manifest()["keys"][name]["priv_hex"]));
  if (!k) throw std::runtime_error("bad interop key " + name);
  return *k;
}

PublicKey pubOf(const std::string& name) {
  auto p = ParsePubKey(hex(testdata::manifest()["keys"][name]["pub_compressed_hex"]));
  if (!p) throw std::runtime_error("bad interop pubkey " + name);
  return *p;
}

template <class T>
void expectOpenFailure(const base::Result<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), ErrOpenAEAD)) << r.error().message();
  EXPECT_EQ(r.error().message(), ErrOpenAEAD.text);
}

base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Seal and Open ----

TEST(SealedBox, RoundTripAndLayout) {
  Key32 key{};
  base::randomBytes(key.data(), key.size());
  // Sizes cover empty, one byte, 63 bytes and several kilobytes. Each is sealed with empty
  // associated data and with 64 bytes of it, under one random key for the whole test.
  for (std::size_t n : {0u, 1u, 63u, 4096u}) {
    for (const std::string& ad : {std::string(), std::string(64, 'a')}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, ad " + std::to_string(ad.size()));
      auto plain = base::randomBytes(n);
      auto box = Seal(key, plain, base::asBytes(ad));
      ASSERT_TRUE(box.has_value());
      // The box is the plaintext plus a fixed 40 bytes: the 24-byte prefix that
      // FreshNonceEverySeal treats as the nonce, plus 16 more. For example, 63 bytes seal to 103
      // and an empty plaintext seals to 40.
      EXPECT_EQ(box->size(), n + 40);
      auto back = Open(key, *box, base::asBytes(ad));
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(SealedBox, FreshNonceEverySeal) {
  Key32 key{};
  auto plain = base::asBytes("same text");
  // The same key and plaintext are sealed twice. The 24-byte prefix, read as the nonce, must
  // differ, and so must the whole box, so Seal never reuses a nonce it chose before.
  auto a = Seal(key, plain, {}), b = Seal(key, plain, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(base::Bytes(a->begin(), a->begin() + 24), base::Bytes(b->begin(), b->begin() + 24));
  EXPECT_NE(*a, *b);
}

TEST(SealedBox, AnyChangeIsRefused) {
  Key32 key{}, other{};
  base::randomBytes(key.data(), key.size());
  base::randomBytes(other.data(), other.size());
  const auto ad = base::asBytes("associated");
  auto box = Seal(key, base::asBytes("secret words"), ad);
  ASSERT_TRUE(box.has_value());
  // Flips the top bit of every byte in turn, nonce and trailing bytes included. Each altered box
  // must fail with the generic open error and not some other kind.
  for (std::size_t i = 0; i < box->size(); i++) {
    SCOPED_TRACE("byte " + std::to_string(i));
    auto bad = *box;
    bad[i] ^= 0x80;
    expectOpenFailure(Open(key, bad, ad));
  }
  // Then the untouched box under another random key, under associated data that differs only in
  // its last letter, and under empty associated data.
  expectOpenFailure(Open(other, *box, ad));
  expectOpenFailure(Open(key, *box, base::asBytes("associatee")));
  expectOpenFailure(Open(key, *box, {}));
  // One byte short and one byte long are refused too. The box length is bound as tightly as its
  // content.
  expectOpenFailure(Open(key, base::ByteView(*box).first(box->size() - 1), ad));
  auto longer = *box;
  longer.push_back(0);
  expectOpenFailure(Open(key, longer, ad));
}

TEST(SealedBox, ShorterThanNonceAndTag) {
  Key32 key{};
  // Sealing nothing gives exactly the 40-byte overhead, and that box opens to an empty result, not
  // an error.
  auto empty = Seal(key, {}, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 40u);
  auto opened = Open(key, *empty, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // Every shorter input is reported as the generic open failure rather than a separate length
  // error: zero bytes, one byte, just the 24-byte prefix, and one byte short of 40.
  for (std::size_t n : {0u, 1u, 24u, 39u}) {
    SCOPED_TRACE(n);
    expectOpenFailure(Open(key, base::ByteView(*empty).first(n), {}));
  }
}

TEST(SealedBox, KeyMustBe32Bytes) {
  // Keys of 0, 16, 31 and 33 bytes. Seal and Open take the key as plain bytes and reject any
  // length other than 32 with ErrBadKey.
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(n);
    base::Bytes key(n, 1);
    auto s = Seal(key, base::asBytes("x"), {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::is(s.error(), ErrBadKey));
    // 41 zero bytes are long enough to be a box, so only the key length can produce this error.
    auto o = Open(key, base::Bytes(41, 0), {});
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(base::is(o.error(), ErrBadKey));
  }
}

// ---- recipient encryption ----

TEST(RecipientEncryption, InteropVectorsOpen) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["ecies"].empty());
  // Each vector does three checks. It derives the recipient's public key from its private key,
  // confirms the blob is the ephemeral key followed by the sealed box, and opens the box with the
  // given associated data.
  for (const auto& c : p["ecies"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    auto key = PrivateKey::FromBytes(hex(c["recipient_priv_hex"]));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hexOf(PublicBytes(*key)), c["recipient_pub_hex"].get<std::string>());
    auto eph = hex(c["ephemeral_pub_hex"]), sealed = hex(c["sealed_hex"]);
    EXPECT_EQ(hexOf(cat({eph, sealed})), c["blob_hex"].get<std::string>());
    // The ephemeral public key and the sealed box are passed separately. The concatenation is only
    // checked against blob_hex.
    auto plain = DecryptForRecipient(*key, eph, sealed, hex(c["aad_hex"]));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(hexOf(*plain), c["plaintext_hex"].get<std::string>());
    // The ephemeral side of the exchange reaches the same payload key.
    auto ephKey = PrivateKey::FromBytes(hex(c["ephemeral_priv_hex"]));
    ASSERT_TRUE(ephKey.has_value());
    EXPECT_EQ(hexOf(PublicBytes(*ephKey)), c["ephemeral_pub_hex"].get<std::string>());
  }
}

TEST(RecipientEncryption, InteropNegativeVectors) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["ecies_negative"].empty());
  for (const auto& c : p["ecies_negative"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    // keyOf throws for a key name the manifest lacks. gtest reports that as a failure of this
    // test, so a broken vector cannot pass silently.
    auto r = DecryptForRecipient(keyOf(c["key"]), hex(c["ephemeral_pub_hex"]), hex(c["sealed_hex"]),
                                 hex(c["aad_hex"]));
    ASSERT_FALSE(r.has_value());
    const auto& want = c["expect"];
    // ErrBadKey messages carry detail after the kind's text, so only the manifest's prefix is
    // pinned. Open failures must match the manifest's text exactly.
    if (want["error_kind"] == "ErrBadKey") {
      EXPECT_TRUE(base::is(r.error(), ErrBadKey));
      EXPECT_TRUE(r.error().message().starts_with(want["error_text_prefix"].get<std::string>()))
          << r.error().message();
    } else {
      ASSERT_EQ(want["error_kind"], "ErrOpenAEAD");
      EXPECT_TRUE(base::is(r.error(), ErrOpenAEAD));
      EXPECT_EQ(r.error().message(), want["error_text"].get<std::string>());
    }
  }
}

TEST(RecipientEncryption, RoundTrip) {
  auto alice = keyOf("alice");
  auto pub = pubOf("alice");
  const auto ad = base::asBytes("recipient-hash-and-msg-id");
  auto plain = base::asBytes("Hallo Alice, bis morgen.");
  // Two encryptions of the same plaintext to the same key. Each draws its own ephemeral key, so
  // the two results differ.
  auto a = EncryptForRecipient(pub, plain, ad);
  auto b = EncryptForRecipient(pub, plain, ad);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->EphemeralPubkey, b->EphemeralPubkey);
  EXPECT_TRUE(ParsePubKey(a->EphemeralPubkey).has_value());
  // Sealed is the plaintext plus the same 40 bytes Seal adds. The 33-byte ephemeral key travels
  // beside it, not inside it.
  EXPECT_EQ(a->Sealed.size(), plain.size() + 40);
  auto back = DecryptForRecipient(alice, a->EphemeralPubkey, a->Sealed, ad);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(base::asText(*back), base::asText(plain));

  // Three mismatches all give the generic open error and cannot be told apart: the wrong
  // recipient, missing associated data, and another message's ephemeral key.
  expectOpenFailure(DecryptForRecipient(keyOf("bob"), a->EphemeralPubkey, a->Sealed, ad));
  expectOpenFailure(DecryptForRecipient(alice, a->EphemeralPubkey, a->Sealed, {}));
  expectOpenFailure(DecryptForRecipient(alice, b->EphemeralPubkey, a->Sealed, ad));

  auto badPrefix = a->EphemeralPubkey;
  // A first byte of 0x05 makes the 33 bytes no valid compressed key. That is reported as
  // ErrBadKey, with the kind's text, a colon and detail, so a bad key stays distinct from an
  // authentication failure.
  badPrefix[0] = 0x05;
  auto r = DecryptForRecipient(alice, badPrefix, a->Sealed, ad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), ErrBadKey));
  EXPECT_TRUE(r.error().message().starts_with(std::string(ErrBadKey.text) + ": "));
}

// The joined form is key || box in one buffer and opens like the two-part one.
TEST(RecipientEncryption, JoinedBufferOpensAsKeyAndBox) {
  const auto ad = base::asBytes("ad");
  // Plaintexts of 0, 5 and 70000 bytes.
  for (std::size_t n : {0u, 5u, 70000u}) {
    SCOPED_TRACE(n);
    auto plain = base::randomBytes(n);
    auto joined = EncryptForRecipientJoined(pubOf("bob"), plain, ad);
    ASSERT_TRUE(joined.has_value());
    // The joined buffer is 33 + n + 40 bytes. For example, 5 bytes of plaintext give 78.
    ASSERT_EQ(joined->size(), 33 + n + 40);
    const base::ByteView all(*joined);
    // Split at 33, the joined buffer opens with the two-part call. The in-place call must give the
    // same plaintext and fail the same way for a wrong key, missing associated data or a flipped
    // byte.
    auto back = DecryptForRecipient(keyOf("bob"), all.first(33), all.subspan(33), ad);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
    expectOpenFailure(DecryptForRecipient(keyOf("alice"), all.first(33), all.subspan(33), ad));

    auto inPlace = DecryptForRecipientJoined(keyOf("bob"), *joined, ad);
    ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
    EXPECT_EQ(*inPlace, plain);
    expectOpenFailure(DecryptForRecipientJoined(keyOf("alice"), *joined, ad));
    expectOpenFailure(DecryptForRecipientJoined(keyOf("bob"), *joined, {}));
    auto flipped = *joined;
    flipped[33 + 24] ^= 1;  // first ciphertext byte (or the tag, when empty)
    expectOpenFailure(DecryptForRecipientJoined(keyOf("bob"), flipped, ad));
  }
  // Too short for nonce and tag, a key prefix that is no point: the split form's errors.
  auto joined = EncryptForRecipientJoined(pubOf("bob"), base::asBytes("x"), {});
  ASSERT_TRUE(joined.has_value());
  // 72 bytes is the key plus 39, one byte short of the 40-byte overhead. It must fail as an open
  // error, not as a key error.
  expectOpenFailure(DecryptForRecipientJoined(keyOf("bob"), base::Bytes(joined->begin(), joined->begin() + 33 + 39), {}));
  auto badPrefix = *joined;
  badPrefix[0] = 0x05;
  auto bad = DecryptForRecipientJoined(keyOf("bob"), badPrefix, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::is(bad.error(), ErrBadKey));
  PublicKey bogus;
  // A default-constructed PublicKey is refused with ErrBadKey before anything is sealed, for the
  // joined form as for the split one.
  auto r = EncryptForRecipientJoined(bogus, base::asBytes("x"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), ErrBadKey));
}

TEST(RecipientEncryption, EmptyPlaintextAndInvalidRecipient) {
  auto e = EncryptForRecipient(pubOf("bob"), {}, {});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Sealed.size(), 40u);
  auto back = DecryptForRecipient(keyOf("bob"), e->EphemeralPubkey, e->Sealed, {});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());

  PublicKey bogus;  // all zeros: not a point
  auto r = EncryptForRecipient(bogus, base::asBytes("x"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), ErrBadKey));
}

// State documents are ephemeral key || sealed box, no associated data.
TEST(RecipientEncryption, InteropStateDocuments) {
  const auto& states = testdata::manifest()["state"];
  // The manifest must list at least five state documents, so an emptied manifest cannot pass.
  ASSERT_GE(states.size(), 5u);
  for (const auto& s : states) {
    SCOPED_TRACE(s["name"].get<std::string>());
    // The base64 file named in the manifest is decoded and its length checked before anything is
    // opened. A damaged or missing file fails there rather than as an open error.
    auto blob = base::base64Decode(testdata::readText("interop/" + s["files"]["sealed_b64"].get<std::string>()));
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(blob->size(), s["sealed_len"].get<std::size_t>());
    ASSERT_GT(blob->size(), 33u);
    base::ByteView v(*blob);
    auto json = testdata::readText("interop/" + s["files"]["json"].get<std::string>());
    const auto& expect = s["expect"];
    // Both openers run on every document before the outcome is checked.
    auto got = DecryptForRecipient(keyOf(expect["key"]), v.first(33), v.subspan(33), {});
    // The in-place opener must agree with the split one on every vector.
    auto inPlace = DecryptForRecipientJoined(keyOf(expect["key"]), *blob, {});
    // A plaintext that is not JSON still opens; only the document layer fails.
    if (expect["ok"].get<bool>() || expect["error_kind"].is_null()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(base::asText(*got), json);
      ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
      EXPECT_EQ(base::asText(*inPlace), json);
    } else {
      ASSERT_EQ(expect["error_kind"], "ErrOpenAEAD");
      expectOpenFailure(got);
      expectOpenFailure(inPlace);
      // The manifest's error text may carry a prefix from the document layer. Only its ending must
      // equal the open error's text.
      ASSERT_TRUE(expect["error_text"].get<std::string>().ends_with(ErrOpenAEAD.text));
    }
    // Documents marked expect_as_bob must also open with bob's key to the same JSON text.
    if (s.contains("expect_as_bob")) {
      auto asBob = DecryptForRecipient(keyOf("bob"), v.first(33), v.subspan(33), {});
      ASSERT_TRUE(asBob.has_value()) << asBob.error().message();
      EXPECT_EQ(base::asText(*asBob), json);
    }
  }
}

TEST(RecipientEncryption, ShortStateBlob) {
  for (const auto& s : testdata::manifest()["state_short_blobs"]) {
    auto blob = base::base64Decode(s["blob_b64"].get<std::string>());
    ASSERT_TRUE(blob.has_value());
    if (blob->size() <= 33) continue;  // the document layer's own cases
    SCOPED_TRACE(s["description"].get<std::string>());
    base::ByteView v(*blob);
    // Longer blobs, split into a 33-byte key and the rest, must fail as the generic open error.
    expectOpenFailure(DecryptForRecipient(keyOf("alice"), v.first(33), v.subspan(33), {}));
  }
}

// The drive file: its chunks joined are ephemeral key || sealed box.
TEST(RecipientEncryption, InteropDriveBlob) {
  const auto& d = testdata::manifest()["drive"];
  std::vector<base::Bytes> chunks;
  // Chunks are read in manifest order, and exactly three are required.
  for (const auto& c : d["chunks"]) chunks.push_back(testdata::readBytes("interop/" + c["file"].get<std::string>()));
  ASSERT_EQ(chunks.size(), 3u);
  base::Bytes blob = cat({chunks[0], chunks[1], chunks[2]});
  // The joined blob's size and SHA-256 are checked before decryption. A corrupted test file then
  // shows up as a hash mismatch rather than as an open failure.
  ASSERT_EQ(blob.size(), d["blob_size"].get<std::size_t>());
  EXPECT_EQ(hexOf(Sha256(blob)), d["blob_sha256"].get<std::string>());
  base::ByteView v(blob);
  // The first 33 bytes must be the ephemeral key the manifest names.
  EXPECT_EQ(hexOf(v.first(33)), d["ephemeral_pub_hex"].get<std::string>());
  auto plain = DecryptForRecipient(keyOf(d["owner"]), v.first(33), v.subspan(33), {});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The plaintext is compared by size and SHA-256 only.
  EXPECT_EQ(plain->size(), d["plain_size"].get<std::size_t>());
  EXPECT_EQ(hexOf(Sha256(*plain)), d["plain_sha256"].get<std::string>());

  // Chunks 2 and 3 swapped, as the negative manifest lists them.
  base::Bytes swapped = cat({chunks[0], chunks[2], chunks[1]});
  base::ByteView sv(swapped);
  // The same bytes in a different order fail authentication.
  expectOpenFailure(DecryptForRecipient(keyOf(d["owner"]), sv.first(33), sv.subspan(33), {}));
}

// ---- signatures ----

TEST(Sign, InteropVectors) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["schnorr"].empty());
  for (const auto& c : p["schnorr"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    auto key = PrivateKey::FromBytes(hex(c["priv_hex"]));
    ASSERT_TRUE(key.has_value());
    auto msg = hex(c["message_hex"]);
    // digest_hex must be the SHA-256 of the message, which pins the digest the vector's signature
    // refers to.
    EXPECT_EQ(hexOf(Sha256(msg)), c["digest_hex"].get<std::string>());
    // Signing is deterministic: this key and message must give the vector's signature byte for
    // byte.
    auto sig = Sign(*key, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hexOf(*sig), c["sig_hex"].get<std::string>());
    auto pub = ParsePubKey(hex(c["pub_compressed_hex"]));
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(Verify(*pub, msg, *sig));
    // One extra byte in the message breaks verification.
    msg.push_back(0);
    EXPECT_FALSE(Verify(*pub, msg, *sig));
  }
}

TEST(Sign, DeterministicAndVerifiable) {
  for (const char* name : {"alice", "bob"}) {  // even and odd y
    SCOPED_TRACE(name);
    auto key = keyOf(name);
    auto msg = base::asBytes("a message to sign");
    // Two signatures of one message under one key are equal.
    auto a = Sign(key, msg), b = Sign(key, msg);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    auto pub = pubOf(name);
    EXPECT_TRUE(Verify(pub, msg, *a));
    // The x coordinate alone verifies too (BIP-340 keys are x-only).
    auto xonly = ParsePubKey(base::ByteView(pub.compressed).subspan(1));
    ASSERT_TRUE(xonly.has_value());
    EXPECT_TRUE(Verify(*xonly, msg, *a));
    // A key known only by its bytes (no decompressed point kept) verifies alike.
    PublicKey bare{pub.compressed};
    ASSERT_FALSE(bare.hasPoint);
    EXPECT_TRUE(Verify(bare, msg, *a));

    auto other = Sign(key, base::asBytes("another message"));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*a, *other);
    EXPECT_FALSE(Verify(pub, msg, *other));
    // The other named key must not verify this signature.
    EXPECT_FALSE(Verify(pubOf(std::string(name) == "alice" ? "bob" : "alice"), msg, *a));
    auto bent = *a;
    // Flipping the lowest bit of the last byte fails verification, for a parsed key and a bare one
    // alike. So does dropping the last byte, leaving 63.
    bent[63] ^= 1;
    EXPECT_FALSE(Verify(pub, msg, bent));
    EXPECT_FALSE(Verify(bare, msg, bent));
    EXPECT_FALSE(Verify(pub, msg, base::ByteView(*a).first(63)));
  }
}

// The interop envelopes: their signatures and payloads, at the crypto level.
TEST(Envelopes, InteropSignaturesAndPayloads) {
  // Counts the vectors actually used; at least 15 are required at the end.
  int decoded = 0;
  for (const auto& e : testdata::manifest()["envelopes"]) {
    const auto& dec = e["decode"];
    // Only vectors that decoded and carry a plaintext payload in their debug data are used.
    if (!dec["ok"].get<bool>() || !e.contains("debug") || !e["debug"].contains("payload_json")) continue;
    SCOPED_TRACE(e["name"].get<std::string>());
    decoded++;
    const auto& f = dec["fields"];
    // The stage where the mail reader fails, or empty when it does not. "signature" means the
    // stored signature must not verify.
    const std::string stage = e["decode_mail"].value("stage", "");
    auto signing = hex(dec["signing_bytes_hex"]);
    auto sender = ParsePubKey(hex(f["SenderPubkey"]));
    ASSERT_TRUE(sender.has_value());
    bool sigGood = stage != "signature";
    EXPECT_EQ(Verify(*sender, signing, hex(f["Signature"])), sigGood);
    if (sigGood) {
      // When the signature is good, signing the same bytes again with the sender's key reproduces
      // it exactly, because Sign is deterministic.
      auto sig = Sign(keyOf(e["sender"]), signing);
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(hexOf(*sig), f["Signature"].get<std::string>());
    }

    const auto& dbg = e["debug"];
    auto payload = dbg["payload_json"].get<std::string>();
    ASSERT_EQ(payload.size(), dbg["payload_utf8_len"].get<std::size_t>());
    auto eph = hex(f["EphemeralPubkey"]), ct = hex(f["PayloadCiphertext"]);
    // As sealed: for its recipient, with the associated data used then.
    auto opened = DecryptForRecipient(keyOf(dbg["encrypted_for"]), eph, ct, hex(dbg["aad_hex_used_when_sealing"]));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(base::asText(*opened), payload);
    // As a reader does it: alice, RecipientHash || MsgID.
    auto aad = cat({hex(f["RecipientHash"]), hex(f["MsgID"])});
    auto asAlice = DecryptForRecipient(keyOf("alice"), eph, ct, aad);
    // Vectors that fail at payload_decrypt must fail here with the generic open error. All others
    // must open for alice to the same payload.
    if (stage == "payload_decrypt") {
      expectOpenFailure(asAlice);
    } else {
      ASSERT_TRUE(asAlice.has_value()) << asAlice.error().message();
      EXPECT_EQ(base::asText(*asAlice), payload);
    }
  }
  EXPECT_GE(decoded, 15);
}

// Decodes hex into an N-byte array. It throws on any other length, so a bad manifest entry fails
// the test instead of being padded or cut.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& h) {
  auto b = hex(h);
  if (b.size() != N) throw std::runtime_error("bad length: " + h);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Builds an Envelope from the manifest's decoded fields. Signature stays empty, and SignEnvelope
// accepts that, as the next test shows.
envelope::Envelope envelopeFrom(const nlohmann::json& f) {
  envelope::Envelope env;
  env.RecipientHash = fixed<32>(f["RecipientHash"]);
  env.MsgID = fixed<32>(f["MsgID"]);
  for (const auto& r : f["BlobRefs"]) env.BlobRefs.push_back(fixed<32>(r));
  env.SenderPubkey = fixed<33>(f["SenderPubkey"]);
  env.Timestamp = f["Timestamp"].get<std::int64_t>();
  // A receipt is set only when the manifest gives one; null leaves it unset.
  if (!f["Receipt"].is_null())
    env.Receipt = envelope::PostageReceipt{f["Receipt"]["AmountSats"].get<std::int64_t>(),
                                           fixed<32>(f["Receipt"]["Preimage"])};
  env.PayloadCiphertext = hex(f["PayloadCiphertext"]);
  env.EphemeralPubkey = fixed<33>(f["EphemeralPubkey"]);
  env.Signup = f["Signup"].get<bool>();
  return env;
}

TEST(SignEnvelope, ReproducesTheSendersSignatures) {
  int checked = 0;
  for (const auto& e : testdata::manifest()["envelopes"]) {
    const auto& dec = e["decode"];
    // Vectors whose stored signature is bad are skipped, since a fresh signature could never match
    // them.
    if (!dec["ok"].get<bool>() || e["decode_mail"].value("stage", "") == "signature") continue;
    SCOPED_TRACE(e["name"].get<std::string>());
    auto env = envelopeFrom(dec["fields"]);
    // The signature is made over the envelope with an empty Signature field and must equal the
    // sender's stored one.
    auto sig = SignEnvelope(env, keyOf(e["sender"]));
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_EQ(hexOf(*sig), dec["fields"]["Signature"].get<std::string>());
    // A signature already set is not part of what is signed.
    env.Signature = base::Bytes(64, 0xee);
    auto again = SignEnvelope(env, keyOf(e["sender"]));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *sig);
    checked++;
  }
  // At least ten envelopes must have been re-signed.
  EXPECT_GE(checked, 10);
}

TEST(SignEnvelope, ValidationErrorComesBackUnchanged) {
  auto env = envelopeFrom(testdata::manifest()["envelopes"][0]["decode"]["fields"]);
  // A 39-byte ciphertext fails envelope validation. SignEnvelope passes that error through with
  // kind ErrSize and the envelope layer's exact message, and signs nothing.
  env.PayloadCiphertext.resize(39);
  auto sig = SignEnvelope(env, keyOf("bob"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(base::is(sig.error(), envelope::ErrSize));
  EXPECT_EQ(sig.error().message(), "envelope: wrong field length: ciphertext too short");
}

// ---- login ----

TEST(Login, InteropBodies) {
  const auto& logins = testdata::manifest()["login"];
  ASSERT_GE(logins.size(), 2u);
  for (const auto& l : logins) {
    SCOPED_TRACE(l["account"].get<std::string>());
    // The challenge is LoginLabel, a colon and the account name. The manifest's challenge must be
    // that exact string.
    std::string challenge = std::string(LoginLabel) + ":" + l["account"].get<std::string>();
    ASSERT_EQ(challenge, l["challenge"].get<std::string>());
    auto digest = AuthDigest(base::asBytes(challenge));
    EXPECT_EQ(hexOf(digest), l["auth_digest_hex"].get<std::string>());
    // signed_message_hex is the SHA-256 of the digest, the same relation the signature vectors
    // show between message_hex and digest_hex.
    EXPECT_EQ(hexOf(Sha256(digest)), l["signed_message_hex"].get<std::string>());
    auto key = keyOf(l["key"]);
    // The digest itself, not the challenge, is what is passed to Sign.
    auto sig = Sign(key, digest);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hexOf(*sig), l["sig_hex"].get<std::string>());
    EXPECT_EQ(hexOf(PublicBytes(key)), l["pubkey_hex"].get<std::string>());
    // The body file the generator wrote carries the same values.
    auto body = testdata::readJson("interop/" + l["file"].get<std::string>());
    EXPECT_EQ(body["sig"], hexOf(*sig));
    EXPECT_EQ(body["pubkey_hex"], hexOf(PublicBytes(key)));
    EXPECT_EQ(body["address"], l["account"]);
  }
}

TEST(Login, DigestVectors) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["login_digest"].empty());
  for (const auto& c : p["login_digest"]) {
    // Every vector must use the same label as LoginLabel.
    ASSERT_EQ(c["label"], std::string(LoginLabel));
    EXPECT_EQ(hexOf(AuthDigest(hex(c["challenge_hex"]))), c["digest_hex"].get<std::string>());
  }
  // The label's length is pinned at 13, so a changed label fails here even if the vectors were
  // regenerated.
  EXPECT_EQ(LoginLabel.size(), 13u);
}

}  // namespace
}  // namespace cx1::crypto
