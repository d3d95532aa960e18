/*
 * Encodes and decodes the CX1 envelope: the magic "CX1", version 0x01, then records of one tag
 * byte, a 16-bit big-endian length and the value. encode writes the records in increasing tag
 * order and omits the optional ones (blob refs, signature, receipt, signup) when they are absent.
 * MarshalBinary and SigningBytes differ only in whether the signature record is required and
 * written. Decode walks the records, demands strictly increasing known tags, and hands each value
 * to decodeField for its length check and storage. It then confirms that every tag in kRequired
 * was seen.
 */
#include "cx1/envelope.h"

#include <algorithm>
#include <limits>

namespace cx1::envelope {
namespace {

constexpr std::uint8_t kMagic[3] = {'C', 'X', '1'};
constexpr std::uint8_t kVersion = 0x01;

constexpr std::uint8_t kTagRecipientHash = 0x01;
constexpr std::uint8_t kTagMsgID = 0x02;
constexpr std::uint8_t kTagBlobRefs = 0x03;
constexpr std::uint8_t kTagSenderPubkey = 0x04;
constexpr std::uint8_t kTagSignature = 0x05;
constexpr std::uint8_t kTagTimestamp = 0x06;
constexpr std::uint8_t kTagReceipt = 0x07;
constexpr std::uint8_t kTagPayload = 0x08;
constexpr std::uint8_t kTagEphemeralPubkey = 0x09;
constexpr std::uint8_t kTagSignup = 0x0A;
// Bounds both the accepted tags and the seen[] array in Decode. A new tag must be numbered past
// it, and this constant raised to match.
constexpr std::uint8_t kMaxTag = kTagSignup;

constexpr std::size_t kSignatureLen = 64;
constexpr std::size_t kMaxBlobRefs = 255;
// A sealed box holds at least a nonce (24) and a tag (16): 40 bytes, the size of an empty
// plaintext.
constexpr std::size_t kMinCiphertext = 40;
// 65535, the largest value the 16-bit length field can carry.
constexpr std::size_t kMaxValue = std::numeric_limits<std::uint16_t>::max();

// Checked in this order, so the first missing one is the one reported.
constexpr std::uint8_t kRequired[] = {kTagRecipientHash, kTagMsgID,   kTagSenderPubkey,  kTagSignature,
                                      kTagTimestamp,     kTagPayload, kTagEphemeralPubkey};

// Checks the same limits Decode enforces, so bytes that marshal also decode. SigningBytes passes
// requireSignature=false because the sender computes the bytes to sign before any signature
// exists.
base::Status validate(const Envelope& e, bool requireSignature) {
  if (requireSignature && e.Signature.size() != kSignatureLen)
    return base::failf("%w: signature must be %d bytes", ErrSize, kSignatureLen);
  if (e.BlobRefs.size() > kMaxBlobRefs)
    return base::failf("%w: %d blob refs > %d", ErrSize, e.BlobRefs.size(), kMaxBlobRefs);
  if (e.PayloadCiphertext.size() < kMinCiphertext) return base::failf("%w: ciphertext too short", ErrSize);
  return {};
}

void putU64(base::Bytes& out, std::uint64_t v) {
  // Big-endian, most significant byte first: 0x0102 becomes 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t getU64(base::ByteView b) {
  std::uint64_t v = 0;
  // Reads exactly the first 8 bytes; every caller checks the length first. The receipt path reads
  // the amount from the first 8 of its 40 bytes.
  for (std::size_t i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}

// The length field has 16 bits; a longer value cannot be framed and is refused
// rather than silently truncated.
base::Status putRecord(base::Bytes& out, std::uint8_t tag, std::string_view field, base::ByteView value) {
  if (value.size() > kMaxValue)
    return base::failf("%w: %s %d bytes > %d", ErrSize, field, value.size(), kMaxValue);
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return {};
}

// Records go out in tag order 0x01 to 0x0A, the order Decode demands. Moving any put out of this
// order produces bytes the decoder refuses.
base::Result<base::Bytes> encode(const Envelope& e, bool includeSignature) {
  base::Bytes out;
  out.reserve(256);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);

  auto put = [&out](std::uint8_t tag, std::string_view field, base::ByteView v) {
    return putRecord(out, tag, field, v);
  };
  if (auto r = put(kTagRecipientHash, "recipient hash", e.RecipientHash); !r) return base::fail(r.error());
  if (auto r = put(kTagMsgID, "msg id", e.MsgID); !r) return base::fail(r.error());
  if (!e.BlobRefs.empty()) {
    base::Bytes refs;
    refs.reserve(1 + 32 * e.BlobRefs.size());
    // One count byte, then 32 bytes per ref. validate caps the count at 255, so the cast cannot
    // wrap. 255 refs make 8161 bytes, far below the length limit.
    refs.push_back(static_cast<std::uint8_t>(e.BlobRefs.size()));
    for (const Hash32& h : e.BlobRefs) refs.insert(refs.end(), h.begin(), h.end());
    if (auto r = put(kTagBlobRefs, "blob_refs", refs); !r) return base::fail(r.error());
  }
  if (auto r = put(kTagSenderPubkey, "sender pubkey", e.SenderPubkey); !r) return base::fail(r.error());
  // An empty signature is left out even when includeSignature is set. MarshalBinary never reaches
  // that case, because validate requires 64 bytes there.
  if (includeSignature && !e.Signature.empty())
    if (auto r = put(kTagSignature, "signature", e.Signature); !r) return base::fail(r.error());
  {
    base::Bytes ts;
    // A negative timestamp survives the round trip: the cast keeps the two's-complement bits, and
    // Decode casts them back.
    putU64(ts, static_cast<std::uint64_t>(e.Timestamp));
    if (auto r = put(kTagTimestamp, "timestamp", ts); !r) return base::fail(r.error());
  }
  if (e.Receipt) {
    base::Bytes rc;
    rc.reserve(40);
    // 40 bytes: an 8-byte amount, then the 32-byte preimage. decodeField checks this exact size.
    putU64(rc, static_cast<std::uint64_t>(e.Receipt->AmountSats));
    rc.insert(rc.end(), e.Receipt->Preimage.begin(), e.Receipt->Preimage.end());
    if (auto r = put(kTagReceipt, "receipt", rc); !r) return base::fail(r.error());
  }
  if (auto r = put(kTagPayload, "ciphertext", e.PayloadCiphertext); !r) return base::fail(r.error());
  if (auto r = put(kTagEphemeralPubkey, "ephemeral pubkey", e.EphemeralPubkey); !r) return base::fail(r.error());
  if (e.Signup) {
    // Signup is encoded as one record holding the single byte 0x01. When Signup is false, nothing
    // is written.
    const std::uint8_t one[1] = {0x01};
    if (auto r = put(kTagSignup, "signup", one); !r) return base::fail(r.error());
  }
  return out;
}

base::Status copy32(Hash32& dst, base::ByteView v) {
  if (v.size() != dst.size()) return base::failf("%w: want 32 got %d", ErrSize, v.size());
  std::copy(v.begin(), v.end(), dst.begin());
  return {};
}

base::Status copy33(Pub33& dst, base::ByteView v) {
  if (v.size() != dst.size()) return base::failf("%w: want 33 got %d", ErrSize, v.size());
  std::copy(v.begin(), v.end(), dst.begin());
  return {};
}

base::Result<std::vector<Hash32>> decodeBlobRefs(base::ByteView v) {
  if (v.empty()) return base::failf("%w: blob_refs empty", ErrSize);
  // A count of 0 is refused because encode omits the record entirely when there are no refs. A
  // count of 2, for example, needs exactly 1 + 64 = 65 bytes.
  std::size_t count = v[0];
  if (count == 0 || v.size() != 1 + 32 * count)
    return base::failf("%w: blob_refs count=%d len=%d", ErrSize, count, v.size());
  std::vector<Hash32> refs(count);
  for (std::size_t i = 0; i < count; i++) {
    auto src = v.subspan(1 + 32 * i, 32);
    std::copy(src.begin(), src.end(), refs[i].begin());
  }
  return refs;
}

// Checks one record's value against its tag and stores a copy of it in e.
base::Status decodeField(Envelope& e, std::uint8_t tag, base::ByteView v) {
  switch (tag) {
    case kTagRecipientHash: return copy32(e.RecipientHash, v);
    case kTagMsgID: return copy32(e.MsgID, v);
    case kTagBlobRefs: {
      auto refs = decodeBlobRefs(v);
      if (!refs) return base::fail(refs.error());
      e.BlobRefs = std::move(*refs);
      return {};
    }
    case kTagSenderPubkey: return copy33(e.SenderPubkey, v);
    case kTagSignature:
      // Stored as bytes, but it must be exactly 64 when present.
      if (v.size() != kSignatureLen) return base::failf("%w: signature", ErrSize);
      e.Signature.assign(v.begin(), v.end());
      return {};
    case kTagTimestamp:
      if (v.size() != 8) return base::failf("%w: timestamp", ErrSize);
      // The 8 unsigned bytes are cast back, so a timestamp written as -1 reads back as -1.
      e.Timestamp = static_cast<std::int64_t>(getU64(v));
      return {};
    case kTagReceipt: {
      if (v.size() != 40) return base::failf("%w: receipt", ErrSize);
      PostageReceipt rc;
      rc.AmountSats = static_cast<std::int64_t>(getU64(v));
      // Bytes 8 to 39, after the amount, are the preimage.
      std::copy(v.begin() + 8, v.end(), rc.Preimage.begin());
      e.Receipt = rc;
      return {};
    }
    case kTagPayload:
      if (v.size() < kMinCiphertext) return base::failf("%w: ciphertext", ErrSize);
      e.PayloadCiphertext.assign(v.begin(), v.end());
      return {};
    case kTagEphemeralPubkey: return copy33(e.EphemeralPubkey, v);
    case kTagSignup:
      // Only 0x01 is accepted. Another byte would decode to the same Signup=true yet encode
      // differently, and the signed bytes could then not be rebuilt.
      if (v.size() != 1 || v[0] != 0x01) return base::failf("%w: signup must be 0x01", ErrSize);
      e.Signup = true;
      return {};
  }
  return base::failf("%w: 0x%02x", ErrUnknownTag, tag);  // unreachable: tags are range-checked first
}

}  // namespace

base::Result<base::Bytes> Envelope::MarshalBinary() const {
  if (auto r = validate(*this, true); !r) return base::fail(r.error());
  return encode(*this, true);
}

base::Result<base::Bytes> Envelope::SigningBytes() const {
  if (auto r = validate(*this, false); !r) return base::fail(r.error());
  return encode(*this, false);
}

base::Result<Envelope> Decode(base::ByteView data) {
  // Needs the magic and the version. Four bytes with no records pass this check, then fail on the
  // first required tag that is missing.
  if (data.size() < 4) return base::fail(ErrShort);
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data.begin())) return base::fail(ErrMagic);
  if (data[3] != kVersion) return base::fail(ErrVersion);

  Envelope e;
  // Indexed by tag value. Tags above kMaxTag are refused before any indexing, so the index stays
  // in bounds.
  bool seen[kMaxTag + 1] = {};
  // prev starts at 0, so the first tag must be at least 0x01.
  std::uint8_t prev = 0;
  std::size_t off = 4;
  while (off < data.size()) {
    std::uint8_t tag = data[off];
    // Ordering first: it rejects tag 0x00 and every repeated tag in one check.
    if (tag <= prev) return base::failf("%w: 0x%02x after 0x%02x", ErrOrder, tag, prev);
    if (tag > kMaxTag) return base::failf("%w: 0x%02x", ErrUnknownTag, tag);
    std::size_t left = data.size() - off;
    // A record header is three bytes: the tag and two length bytes.
    if (left < 3) return base::fail(ErrShort);
    std::size_t len = static_cast<std::size_t>(data[off + 1]) << 8 | data[off + 2];
    // left - 3 cannot underflow after the check above. Comparing against the bytes left also
    // avoids computing off + 3 + len.
    if (left - 3 < len) return base::fail(ErrShort);
    seen[tag] = true;
    // A failing field aborts the whole decode. The partly filled e is dropped and never returned.
    if (auto r = decodeField(e, tag, data.subspan(off + 3, len)); !r) return base::fail(r.error());
    off += 3 + len;
    prev = tag;
  }
  // Blob refs, receipt and signup are optional. Input lacking only the signature decodes every
  // other record, then fails here with ErrMissing 0x05.
  for (std::uint8_t tag : kRequired)
    if (!seen[tag]) return base::failf("%w: 0x%02x", ErrMissing, tag);
  return e;
}

}  // namespace cx1::envelope
