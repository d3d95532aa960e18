/*
 * Tests the CX1 envelope codec. The encoding is the header 'C','X','1' plus version 0x01, followed
 * by records of a one-byte tag, a two-byte big-endian length and the value, in strictly ascending
 * tag order. Decode is run three ways: against interop vectors, against hand-built record lists
 * changed one field at a time, and against every prefix and bit-flip of valid inputs.
 * MarshalBinary and SigningBytes are checked for exact sizes, byte layout, validation order and
 * lossless round trips. minimal() and full() supply valid envelopes. build(), with(), without()
 * and appended() produce raw inputs, and envelopeKindCount() requires each rejection to match
 * exactly one envelope error kind.
 */
#include "cx1/envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "tests/testdata.h"

namespace env = cx1::envelope;
using base::Bytes;

namespace {

// An N-byte array with every byte set to b.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

// Throws on a wrong length, so bad test data fails loudly instead of filling the array partially.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const std::string& h) {
  Bytes b = testdata::hex(h);
  if (b.size() != N) throw std::runtime_error("wrong length in test data: " + h);
  std::array<std::uint8_t, N> a;
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The smallest valid envelope: no blob refs, no receipt, no sign-up flag.
env::Envelope minimal() {
  env::Envelope e;
  e.RecipientHash = filled<32>(0x11);
  e.MsgID = filled<32>(0x22);
  e.SenderPubkey = filled<33>(0x03);
  e.Signature = Bytes(64, 0x55);
  e.Timestamp = 1718903600;
  // 40 bytes is the shortest ciphertext the encoder accepts; 39 is refused in
  // ValidateChecksInOrder.
  e.PayloadCiphertext = Bytes(40, 0x88);
  e.EphemeralPubkey = filled<33>(0x02);
  return e;
}

// Every optional record is present: three blob refs, a receipt and the sign-up flag, plus a
// 300-byte ciphertext.
env::Envelope full() {
  env::Envelope e = minimal();
  e.BlobRefs = {filled<32>(0xA1), filled<32>(0xA2), filled<32>(0xA3)};
  e.Receipt = env::PostageReceipt{21, filled<32>(0x77)};
  e.Signup = true;
  e.PayloadCiphertext = Bytes(300, 0x99);
  return e;
}

// Throws on failure, so a setup meant to be valid fails the test with the encoder's message.
Bytes mustMarshal(const env::Envelope& e) {
  auto r = e.MarshalBinary();
  if (!r) throw std::runtime_error("marshal: " + r.error().message());
  return *r;
}

// Hand-made inputs: a header and a list of records, edited per case.
struct Record {
  std::uint8_t tag;
  Bytes value;
};
using Records = std::vector<Record>;

// Writes the header, then each record as tag, high length byte, low length byte and value, in the
// given order with no checks, so invalid inputs can be built. For example, {0x01, 32 bytes}
// becomes 01 00 20 followed by the value.
Bytes build(const Records& recs) {
  Bytes out = {'C', 'X', '1', 0x01};
  for (const auto& r : recs) {
    out.push_back(r.tag);
    out.push_back(static_cast<std::uint8_t>(r.value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(r.value.size()));
    out.insert(out.end(), r.value.begin(), r.value.end());
  }
  return out;
}

// Only required records, tags ascending; 0x03, 0x07 and 0x0A are left out. The values match
// minimal() apart from the all-zero timestamp.
Records validRecords() {
  return {
      {0x01, Bytes(32, 0x11)}, {0x02, Bytes(32, 0x22)}, {0x04, Bytes(33, 0x03)}, {0x05, Bytes(64, 0x55)},
      {0x06, Bytes(8, 0x00)},  {0x08, Bytes(40, 0x88)}, {0x09, Bytes(33, 0x02)},
  };
}

// Replaces the value of the first record with this tag and returns the copy. Without such a
// record, it inserts one before the first larger tag, so a sorted list stays sorted.
Records with(Records recs, std::uint8_t tag, Bytes value) {
  for (auto& r : recs)
    if (r.tag == tag) {
      r.value = std::move(value);
      return recs;
    }
  // Not present yet: insert in tag order.
  auto it = recs.begin();
  while (it != recs.end() && it->tag < tag) ++it;
  recs.insert(it, Record{tag, std::move(value)});
  return recs;
}

// Removes every record with the tag.
Records without(Records recs, std::uint8_t tag) {
  std::erase_if(recs, [tag](const Record& r) { return r.tag == tag; });
  return recs;
}

// Adds the record at the end regardless of order, to build out-of-order or unknown tags.
Records appended(Records recs, Record r) {
  recs.push_back(std::move(r));
  return recs;
}

// Maps the manifest's error_kind names to the seven envelope error kinds. at() throws for a name
// not listed, failing the test.
const std::map<std::string, const base::Kind*>& kindsByName() {
  static const std::map<std::string, const base::Kind*> m = {
      {"ErrShort", &env::ErrShort},       {"ErrMagic", &env::ErrMagic},   {"ErrVersion", &env::ErrVersion},
      {"ErrUnknownTag", &env::ErrUnknownTag}, {"ErrOrder", &env::ErrOrder}, {"ErrSize", &env::ErrSize},
      {"ErrMissing", &env::ErrMissing},
  };
  return m;
}

// Counts how many of the seven kinds err matches. The tests demand exactly one, so every rejection
// is classified without ambiguity.
int envelopeKindCount(const base::Error& err) {
  int n = 0;
  for (const auto& [name, k] : kindsByName()) n += base::is(err, *k);
  return n;
}

// ---- interop vectors from the independent implementation ----

TEST(EnvelopeInterop, DecodesEveryVectorExactly) {
  int positives = 0, negatives = 0;
  for (const auto& v : testdata::manifest()["envelopes"]) {
    if (!v["files"].contains("envelope")) continue;  // inbox-only cases (bad base64) have no bytes
    SCOPED_TRACE(v["name"].get<std::string>());
    Bytes raw = testdata::readBytes("interop/" + v["files"]["envelope"].get<std::string>());
    EXPECT_EQ(raw.size(), v["envelope_len"].get<std::size_t>());
    const auto& d = v["decode"];
    auto got = env::Decode(raw);

    // Negative vectors must give the manifest's exact message and exact kind.
    if (!d["ok"].get<bool>()) {
      negatives++;
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), d["error_text"].get<std::string>());
      EXPECT_TRUE(base::is(got.error(), *kindsByName().at(d["error_kind"].get<std::string>())));
      continue;
    }

    positives++;
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto& f = d["fields"];
    // Every field is compared with the other implementation's decoding, the blob refs in order.
    EXPECT_EQ(got->RecipientHash, fromHex<32>(f["RecipientHash"]));
    EXPECT_EQ(got->MsgID, fromHex<32>(f["MsgID"]));
    std::vector<env::Hash32> refs;
    for (const auto& h : f["BlobRefs"]) refs.push_back(fromHex<32>(h));
    EXPECT_EQ(got->BlobRefs, refs);
    EXPECT_EQ(got->SenderPubkey, fromHex<33>(f["SenderPubkey"]));
    EXPECT_EQ(got->Signature, testdata::hex(f["Signature"]));
    EXPECT_EQ(got->Timestamp, f["Timestamp"].get<std::int64_t>());
    if (f["Receipt"].is_null()) {
      EXPECT_FALSE(got->Receipt.has_value());
    } else {
      ASSERT_TRUE(got->Receipt.has_value());
      EXPECT_EQ(got->Receipt->AmountSats, f["Receipt"]["AmountSats"].get<std::int64_t>());
      EXPECT_EQ(got->Receipt->Preimage, fromHex<32>(f["Receipt"]["Preimage"]));
    }
    EXPECT_EQ(got->PayloadCiphertext, testdata::hex(f["PayloadCiphertext"]));
    EXPECT_EQ(got->EphemeralPubkey, fromHex<33>(f["EphemeralPubkey"]));
    EXPECT_EQ(got->Signup, f["Signup"].get<bool>());

    // Signing bytes are compared in hex and by length with the other implementation's.
    auto sb = got->SigningBytes();
    ASSERT_TRUE(sb.has_value()) << sb.error().message();
    EXPECT_EQ(base::hexEncode(*sb), d["signing_bytes_hex"].get<std::string>());
    EXPECT_EQ(sb->size(), d["signing_bytes_len"].get<std::size_t>());

    // Re-encoding the decoded envelope must give the file's bytes, so every interop input Decode
    // accepts is canonical.
    auto again = got->MarshalBinary();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, raw);
  }
  // The manifest must actually exercise both branches.
  EXPECT_GE(positives, 10);
  EXPECT_GE(negatives, 5);
}

// ---- encoder ----

TEST(EnvelopeEncode, MinimalSizes) {
  auto e = minimal();
  // 267 is the 4-byte header plus the records: 35 and 35 for the two 32-byte hashes, 36 for the
  // sender key, 67 for the signature, 11 for the timestamp, 43 for the ciphertext and 36 for the
  // ephemeral key. Without the 67-byte signature record that leaves 200.
  EXPECT_EQ(mustMarshal(e).size(), 267u);
  auto sb = e.SigningBytes();
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->size(), 200u);
}

TEST(EnvelopeEncode, MinimalLayoutByteForByte) {
  auto e = minimal();
  e.Timestamp = -2;  // two's complement, big-endian
  // validRecords() matches minimal() apart from the timestamp value.
  Bytes ts = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  // Only the timestamp record is replaced, keeping its place between 0x05 and 0x08.
  Bytes want = build(with(validRecords(), 0x06, ts));
  EXPECT_EQ(mustMarshal(e), want);
}

TEST(EnvelopeEncode, SigningBytesAreFullEncodingWithoutSignatureRecord) {
  for (const auto& e : {minimal(), full()}) {
    Bytes all = mustMarshal(e);
    auto sb = e.SigningBytes();
    ASSERT_TRUE(sb.has_value());
    // The signature record is three header bytes plus 64 bytes of value, hence 67.
    ASSERT_EQ(all.size(), sb->size() + 67);
    // The 0x05 record sits right after the 0x04 record.
    std::size_t at = 4 + 35 + 35 + (e.BlobRefs.empty() ? 0 : 3 + 1 + 32 * e.BlobRefs.size()) + 36;
    // For minimal(), at is 4+35+35+36 = 110. full() adds 3+1+96 = 100 for its three blob refs,
    // giving 210. The record starts with tag 0x05 and length 0x0040, which is 64.
    EXPECT_EQ(all[at], 0x05);
    EXPECT_EQ(all[at + 1], 0x00);
    EXPECT_EQ(all[at + 2], 0x40);
    EXPECT_TRUE(std::equal(e.Signature.begin(), e.Signature.end(), all.begin() + at + 3));
    Bytes cut = all;
    // Cutting those 67 bytes out of the full encoding gives exactly the signing bytes.
    cut.erase(cut.begin() + at, cut.begin() + at + 67);
    EXPECT_EQ(cut, *sb);
  }
}

TEST(EnvelopeEncode, EmptySignature) {
  auto e = minimal();
  // Signing bytes are taken while the signature is still 64 bytes long.
  Bytes signedBytes = *e.SigningBytes();
  e.Signature.clear();
  // MarshalBinary refuses an empty signature, while SigningBytes still succeeds with the same
  // bytes as before.
  auto r = e.MarshalBinary();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "envelope: wrong field length: signature must be 64 bytes");
  EXPECT_TRUE(base::is(r.error(), env::ErrSize));
  auto sb = e.SigningBytes();
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(*sb, signedBytes);  // the signature never influences what is signed
}

TEST(EnvelopeEncode, BlobRefLimit) {
  auto e = minimal();
  // With 255 refs, the 0x03 record follows the two 35-byte hash records at offset 74. Its value is
  // a count byte plus 255 × 32, which is 8161 and fits the two-byte length.
  for (int i = 0; i < 255; i++) e.BlobRefs.push_back(filled<32>(static_cast<std::uint8_t>(i)));
  Bytes b = mustMarshal(e);
  std::size_t at = 4 + 35 + 35;
  EXPECT_EQ(b[at], 0x03);
  EXPECT_EQ((b[at + 1] << 8) | b[at + 2], 8161);
  EXPECT_EQ(b[at + 3], 255);
  auto back = env::Decode(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, e);

  // A 256th ref cannot be counted in one byte. Both encoders refuse it with ErrSize and name the
  // count in the message.
  e.BlobRefs.push_back(filled<32>(0xFF));
  for (auto r : {e.MarshalBinary(), e.SigningBytes()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "envelope: wrong field length: 256 blob refs > 255");
    EXPECT_TRUE(base::is(r.error(), env::ErrSize));
  }
}

// Each encoder reports only its first failing check. MarshalBinary checks signature length, then
// blob ref count, then ciphertext length; SigningBytes skips the signature check. For example,
// "all bad" gives the signature error from one encoder and the blob-ref error from the other.
TEST(EnvelopeEncode, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    std::size_t sigLen, refs, ctLen;
    const char* marshalErr;  // nullptr: succeeds
    const char* signingErr;
  };
  const Case cases[] = {
      {"all bad", 0, 256, 39, "envelope: wrong field length: signature must be 64 bytes",
       "envelope: wrong field length: 256 blob refs > 255"},
      {"63-byte signature", 63, 0, 40, "envelope: wrong field length: signature must be 64 bytes", nullptr},
      {"65-byte signature", 65, 0, 40, "envelope: wrong field length: signature must be 64 bytes", nullptr},
      {"refs and ciphertext", 64, 256, 39, "envelope: wrong field length: 256 blob refs > 255",
       "envelope: wrong field length: 256 blob refs > 255"},
      {"39-byte ciphertext", 64, 0, 39, "envelope: wrong field length: ciphertext too short",
       "envelope: wrong field length: ciphertext too short"},
      {"empty ciphertext", 0, 0, 0, "envelope: wrong field length: signature must be 64 bytes",
       "envelope: wrong field length: ciphertext too short"},
      {"40-byte ciphertext", 64, 0, 40, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = minimal();
    e.Signature.assign(c.sigLen, 0x55);
    e.BlobRefs.assign(c.refs, filled<32>(0x01));
    e.PayloadCiphertext.assign(c.ctLen, 0x88);
    // Runs both encoders on the same envelope, each paired with its expected message, or nullptr
    // for success.
    for (auto [r, want] : {std::pair{e.MarshalBinary(), c.marshalErr}, std::pair{e.SigningBytes(), c.signingErr}}) {
      if (!want) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), want);
      EXPECT_TRUE(base::is(r.error(), env::ErrSize));
    }
  }
}

TEST(EnvelopeEncode, ValueLongerThan65535IsRefused) {
  auto e = minimal();
  // 65535 is the largest value a two-byte length holds; a ciphertext of that size encodes and
  // decodes back unchanged.
  e.PayloadCiphertext.assign(65535, 0x42);
  auto ok = e.MarshalBinary();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto back = env::Decode(*ok);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->PayloadCiphertext, e.PayloadCiphertext);

  // One byte more is refused by both encoders with ErrSize.
  e.PayloadCiphertext.assign(65536, 0x42);
  for (auto r : {e.MarshalBinary(), e.SigningBytes()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), env::ErrSize)) << r.error().message();
  }
}

TEST(EnvelopeEncode, RoundTripKeepsEveryField) {
  std::vector<std::pair<std::string, env::Envelope>> cases;
  cases.emplace_back("minimal", minimal());
  cases.emplace_back("full", full());
  {
    auto e = full();
    // The int64 extremes and a negative amount check that two's-complement values survive
    // encoding.
    e.Timestamp = std::numeric_limits<std::int64_t>::min();
    e.Receipt->AmountSats = -1;
    cases.emplace_back("negative integers", e);
  }
  {
    auto e = minimal();
    e.Timestamp = std::numeric_limits<std::int64_t>::max();
    e.Receipt = env::PostageReceipt{};  // present but all zero: still written
    cases.emplace_back("zero receipt", e);
  }
  {
    auto e = minimal();
    e.BlobRefs = {filled<32>(0xEE)};
    cases.emplace_back("one blob ref", e);
  }
  for (const auto& [name, e] : cases) {
    SCOPED_TRACE(name);
    Bytes b = mustMarshal(e);
    auto back = env::Decode(b);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, e);
    // Encoding the decoded envelope gives the same bytes again, so the round trip loses nothing
    // and adds nothing.
    EXPECT_EQ(mustMarshal(*back), b);
  }
}

// ---- decoder ----

TEST(EnvelopeDecode, Rejections) {
  const Bytes header = {'C', 'X', '1', 0x01};
  const Records recs = validRecords();
  Bytes pastEnd = build(recs);
  pastEnd.pop_back();  // the last record's length now runs one byte past the end

  // One rejection: the input, the exact message and the single kind it must match.
  struct Case {
    std::string name;
    Bytes input;
    std::string text;
    const base::Kind* kind;
  };
  // The cases show several rules. "tag 0x00 first" reports "0x00 after 0x00", so the order check
  // starts from zero and each tag must be strictly greater than the one before. Tags 0x0B and up
  // are unknown. "header only" and "first missing wins" show that the lowest absent required tag
  // is the one named.
  const std::vector<Case> cases = {
      {"empty", {}, "envelope: truncated input", &env::ErrShort},
      {"3 bytes", {'C', 'X', '1'}, "envelope: truncated input", &env::ErrShort},
      {"bad magic", {'C', 'X', '2', 0x01}, "envelope: bad magic", &env::ErrMagic},
      {"lower-case magic", {'c', 'x', '1', 0x01}, "envelope: bad magic", &env::ErrMagic},
      {"version 2", {'C', 'X', '1', 0x02}, "envelope: unsupported version", &env::ErrVersion},
      {"version 0", {'C', 'X', '1', 0x00}, "envelope: unsupported version", &env::ErrVersion},
      {"header only", header, "envelope: missing required tag: 0x01", &env::ErrMissing},
      {"tag 0x00 first", build({{0x00, Bytes(32)}}), "envelope: tags not in ascending order: 0x00 after 0x00",
       &env::ErrOrder},
      {"repeated 0x02", build({{0x01, Bytes(32)}, {0x02, Bytes(32)}, {0x02, Bytes(32)}}),
       "envelope: tags not in ascending order: 0x02 after 0x02", &env::ErrOrder},
      {"0x03 after 0x05", build(appended(Records(recs.begin(), recs.begin() + 4), {0x03, Bytes(33, 1)})),
       "envelope: tags not in ascending order: 0x03 after 0x05", &env::ErrOrder},
      // The order check precedes the length check: a bare tag byte is enough.
      {"bare tag 0x00", Bytes{'C', 'X', '1', 0x01, 0x00},
       "envelope: tags not in ascending order: 0x00 after 0x00", &env::ErrOrder},
      {"0x0b after 0x0a", build(appended(with(recs, 0x0A, {0x01}), {0x0B, {}})), "envelope: unknown tag: 0x0b",
       &env::ErrUnknownTag},
      {"0xff first", build({{0xFF, {}}}), "envelope: unknown tag: 0xff", &env::ErrUnknownTag},
      {"length past end", pastEnd, "envelope: truncated input", &env::ErrShort},
      {"tag byte only", Bytes{'C', 'X', '1', 0x01, 0x01}, "envelope: truncated input", &env::ErrShort},
      {"half a length", Bytes{'C', 'X', '1', 0x01, 0x01, 0x00}, "envelope: truncated input", &env::ErrShort},
      {"recipient 31", build(with(recs, 0x01, Bytes(31))), "envelope: wrong field length: want 32 got 31",
       &env::ErrSize},
      {"msg id 33", build(with(recs, 0x02, Bytes(33))), "envelope: wrong field length: want 32 got 33", &env::ErrSize},
      {"blob refs empty", build(with(recs, 0x03, {})), "envelope: wrong field length: blob_refs empty",
       &env::ErrSize},
      {"blob refs count 0", build(with(recs, 0x03, {0x00})), "envelope: wrong field length: blob_refs count=0 len=1",
       &env::ErrSize},
      {"blob refs short", build(with(recs, 0x03, Bytes(33, 0x02))),
       "envelope: wrong field length: blob_refs count=2 len=33", &env::ErrSize},
      {"blob refs long", build(with(recs, 0x03, Bytes(34, 0x01))),
       "envelope: wrong field length: blob_refs count=1 len=34", &env::ErrSize},
      {"sender 32", build(with(recs, 0x04, Bytes(32))), "envelope: wrong field length: want 33 got 32", &env::ErrSize},
      {"signature 63", build(with(recs, 0x05, Bytes(63))), "envelope: wrong field length: signature", &env::ErrSize},
      {"signature empty", build(with(recs, 0x05, {})), "envelope: wrong field length: signature", &env::ErrSize},
      {"timestamp 7", build(with(recs, 0x06, Bytes(7))), "envelope: wrong field length: timestamp", &env::ErrSize},
      {"receipt 39", build(with(recs, 0x07, Bytes(39))), "envelope: wrong field length: receipt", &env::ErrSize},
      {"ciphertext 39", build(with(recs, 0x08, Bytes(39))), "envelope: wrong field length: ciphertext",
       &env::ErrSize},
      {"ephemeral 34", build(with(recs, 0x09, Bytes(34))), "envelope: wrong field length: want 33 got 34",
       &env::ErrSize},
      {"signup 0x00", build(with(recs, 0x0A, {0x00})), "envelope: wrong field length: signup must be 0x01",
       &env::ErrSize},
      {"signup two bytes", build(with(recs, 0x0A, {0x01, 0x01})), "envelope: wrong field length: signup must be 0x01",
       &env::ErrSize},
      {"no signature", build(without(recs, 0x05)), "envelope: missing required tag: 0x05", &env::ErrMissing},
      {"no ephemeral", build(without(recs, 0x09)), "envelope: missing required tag: 0x09", &env::ErrMissing},
      {"first missing wins", build(without(without(recs, 0x09), 0x04)), "envelope: missing required tag: 0x04",
       &env::ErrMissing},
  };
  // Each case must fail with exactly its message and match exactly one envelope kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env::Decode(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(base::is(r.error(), *c.kind));
    EXPECT_EQ(envelopeKindCount(r.error()), 1);
  }
}

TEST(EnvelopeDecode, OptionalRecords) {
  const Records recs = validRecords();
  // With only the required records, the optional fields keep their defaults: no refs, no receipt
  // and the flag false.
  auto plain = env::Decode(build(recs));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_TRUE(plain->BlobRefs.empty());
  EXPECT_FALSE(plain->Receipt.has_value());
  EXPECT_FALSE(plain->Signup);
  EXPECT_EQ(plain->PayloadCiphertext.size(), 40u);

  // The receipt value is an 8-byte big-endian amount followed by a 32-byte preimage. Byte 7 set to
  // 0x15 makes the amount 21; byte 8 is the preimage's first byte.
  Bytes rc(40, 0x00);
  rc[7] = 0x15;  // 21 sats
  rc[8] = 0xAB;
  // A 65-byte blob-ref value is the count 0x02 plus 64 bytes, which is two refs. The sign-up
  // record is the single byte 0x01.
  auto rich = env::Decode(build(with(with(with(recs, 0x03, Bytes(65, 0x02)), 0x07, rc), 0x0A, {0x01})));
  ASSERT_TRUE(rich.has_value()) << rich.error().message();
  EXPECT_EQ(rich->BlobRefs.size(), 2u);
  ASSERT_TRUE(rich->Receipt.has_value());
  EXPECT_EQ(rich->Receipt->AmountSats, 21);
  EXPECT_EQ(rich->Receipt->Preimage[0], 0xAB);
  EXPECT_TRUE(rich->Signup);
}

TEST(EnvelopeDecode, ResultOwnsItsBytes) {
  Bytes buf = mustMarshal(full());
  auto got = env::Decode(buf);
  ASSERT_TRUE(got.has_value());
  // Zeroing the input after Decode leaves the result equal to full(), so decoded fields hold their
  // own copies rather than views into the buffer.
  std::fill(buf.begin(), buf.end(), 0x00);
  EXPECT_EQ(*got, full());
}

// Every prefix and every single-byte change of valid inputs: the decoder must never
// read outside the input, and anything it accepts must be canonical, i.e. encode
// back to exactly those bytes.
void sweep(const std::string& name, const Bytes& input) {
  SCOPED_TRACE(name);
  // A rejection must match exactly one kind. Anything accepted must encode back to the same bytes.
  auto check = [](const Bytes& b, const std::string& what) {
    auto r = env::Decode(b);
    if (!r) {
      EXPECT_EQ(envelopeKindCount(r.error()), 1) << what << ": " << r.error().message();
      return;
    }
    auto again = r->MarshalBinary();
    ASSERT_TRUE(again.has_value()) << what << ": " << again.error().message();
    EXPECT_EQ(*again, b) << what;
  };
  // Every prefix shorter than the input, starting from zero bytes.
  for (std::size_t n = 0; n < input.size(); n++)
    check(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n)), "prefix " + std::to_string(n));
  for (std::size_t i = 0; i < input.size(); i++)
    for (std::uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xFF}) {
      Bytes m = input;
      m[i] ^= mask;
      check(m, "flip " + std::to_string(i) + "^" + std::to_string(mask));
    }
}

TEST(EnvelopeDecode, MutationSweep) {
  // Sweeps full() and every interop vector that has envelope bytes, valid or not.
  sweep("full", mustMarshal(full()));
  for (const auto& v : testdata::manifest()["envelopes"]) {
    if (!v["files"].contains("envelope")) continue;
    sweep(v["name"], testdata::readBytes("interop/" + v["files"]["envelope"].get<std::string>()));
  }
}

TEST(EnvelopeDecode, PrefixesEndingAtOptionalRecordsStayValid) {
  // Cutting off the trailing optional 0x0A record leaves a valid envelope without
  // the flag; cutting inside it is a truncation.
  Bytes b = mustMarshal(full());
  // full() ends with the 4-byte 0x0A record: tag, length 00 01, value 01. Dropping that record
  // whole leaves a valid envelope without the flag.
  Bytes cut(b.begin(), b.end() - 4);
  auto r = env::Decode(cut);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Signup);
  // Dropping only its last byte leaves a length that runs past the end, so the input is reported
  // as truncated.
  Bytes inside(b.begin(), b.end() - 1);
  auto bad = env::Decode(inside);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::is(bad.error(), env::ErrShort));
}

}  // namespace
