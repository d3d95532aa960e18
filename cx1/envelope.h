#pragma once
// The CX1 envelope: the signed binary container one mail travels in. The encoding
// is canonical (one record per field, strictly increasing tags, exact lengths), so
// the bytes a signature covers can be rebuilt exactly from a decoded envelope.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace cx1::envelope {

inline constexpr base::Kind ErrShort{"envelope: truncated input"};
inline constexpr base::Kind ErrMagic{"envelope: bad magic"};
inline constexpr base::Kind ErrVersion{"envelope: unsupported version"};
inline constexpr base::Kind ErrUnknownTag{"envelope: unknown tag"};
inline constexpr base::Kind ErrOrder{"envelope: tags not in ascending order"};
inline constexpr base::Kind ErrSize{"envelope: wrong field length"};
inline constexpr base::Kind ErrMissing{"envelope: missing required tag"};

using Hash32 = std::array<std::uint8_t, 32>;
using Pub33 = std::array<std::uint8_t, 33>;

struct PostageReceipt {
  std::int64_t AmountSats = 0;
  Hash32 Preimage{};
  bool operator==(const PostageReceipt&) const = default;
};

struct Envelope {
  Hash32 RecipientHash{};
  Hash32 MsgID{};
  std::vector<Hash32> BlobRefs;  // 0 to 255 entries
  Pub33 SenderPubkey{};
  base::Bytes Signature;  // 64 bytes when set
  std::int64_t Timestamp = 0;
  std::optional<PostageReceipt> Receipt;
  base::Bytes PayloadCiphertext;  // at least 40 bytes
  Pub33 EphemeralPubkey{};
  bool Signup = false;

  // The full encoding (signature required).
  base::Result<base::Bytes> MarshalBinary() const;
  // The encoding without the signature record: what the sender signs.
  base::Result<base::Bytes> SigningBytes() const;

  bool operator==(const Envelope&) const = default;
};

// Decodes the canonical encoding; on any failure no envelope is returned.
base::Result<Envelope> Decode(base::ByteView data);

}  // namespace cx1::envelope
