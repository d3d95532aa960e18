#pragma once
// Keys, key files and the constructions everything on the wire rests on:
// recipient encryption (ECIES: ephemeral key, ECDH, HKDF, XChaCha20-Poly1305),
// BIP-340 signatures over SHA-256, and the login digest.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "cx1/envelope.h"

namespace cx1::crypto {

inline constexpr base::Kind ErrBadKey{"crypto: invalid key material"};
inline constexpr base::Kind ErrBadPEM{"crypto: bad key PEM (want EC PRIVATE KEY, secp256k1)"};
inline constexpr base::Kind ErrOpenAEAD{"crypto: aead open failed (wrong key or tampered ciphertext)"};
inline constexpr base::Kind ErrKeyFormat{"crypto: not a CXKEY1/CXKEY2 key file"};
inline constexpr base::Kind ErrPRFWrap{"crypto: PRF wrap \u2014 passkey login required"};
inline constexpr base::Kind ErrBadPass{"crypto: wrong passphrase or corrupted file"};
inline constexpr base::Kind ErrNotPrivKey{"crypto: content is not a private key"};
inline constexpr base::Kind ErrBadParams{"crypto: bad CXKEY2 parameter section"};
inline constexpr base::Kind ErrUnsupported{"crypto: unsupported argon2 parameters"};

// The 13-byte label shared by every client and the relay for the login challenge
// and digest.
inline constexpr std::string_view LoginLabel = "cx1-login-v01";
// HKDF info for payload, state and drive keys.
inline constexpr std::string_view PayloadInfo = "quorv-payload-v1";

using Sig64 = std::array<std::uint8_t, 64>;
using Pub33 = std::array<std::uint8_t, 33>;
using Key32 = std::array<std::uint8_t, 32>;

// A secp256k1 private key: a scalar in [1, n-1], 32 bytes big-endian. The bytes
// are wiped when the object dies.
class PrivateKey {
 public:
  // Checks the range; "%w: scalar out of range" on ErrBadKey otherwise.
  static base::Result<PrivateKey> FromBytes(base::ByteView scalar32);
  // A fresh random key from the system's secure random source.
  static PrivateKey Generate();

  PrivateKey(const PrivateKey& o) : d_(o.d_) {}
  PrivateKey& operator=(const PrivateKey& o) {
    d_ = o.d_;
    return *this;
  }
  ~PrivateKey() { base::wipe(d_.data(), d_.size()); }

  const Key32& Bytes() const { return d_; }

 private:
  PrivateKey() = default;
  Key32 d_{};
};

// A point on secp256k1, held in its 33-byte compressed form. ParsePubKey also
// keeps the decompressed point, so verifying and ECDH with the same key do not
// each pay for a square root again.
struct PublicKey {
  Pub33 compressed{};
  std::array<unsigned char, 64> point{};  // libsecp256k1's opaque secp256k1_pubkey
  bool hasPoint = false;
  bool operator==(const PublicKey& o) const { return compressed == o.compressed; }
};

// ---- key files ----

// Unwraps a CXKEY1/CXKEY2 file or parses a plain PEM one (passphrase ignored).
base::Result<PrivateKey> LoadKey(base::ByteView contents, std::string_view passphrase);
bool IsWrapped(std::string_view text);
// The opened PEM text of a wrapped key file.
base::Result<base::SecureString> UnwrapKey(std::string_view text, std::string_view passphrase);
base::Result<PrivateKey> LoadPrivatePEM(base::ByteView data);
// A CXKEY1 file wrapped for passkey login (salt field "PRF"): no passphrase
// opens it, so there is no point in asking for one.
bool NeedsPasskey(std::string_view text);
// The PEM text wrapped as CXKEY2 under the passphrase (Argon2id, 64 MiB, t=3,
// p=4, fresh salt and nonce), ending with a newline.
base::Result<std::string> WrapKeyV2(std::string_view pem, std::string_view passphrase);
Pub33 PublicBytes(const PrivateKey& key);
// 32 bytes: BIP-340 x-only key (even y); otherwise SEC1 (33 compressed, 65 uncompressed/hybrid).
base::Result<PublicKey> ParsePubKey(base::ByteView data);

// ---- encryption and signatures ----

// nonce(24) || ciphertext || tag(16), XChaCha20-Poly1305 under a 32-byte key.
base::Result<base::Bytes> Seal(base::ByteView key, base::ByteView plaintext, base::ByteView ad);
base::Result<base::Bytes> Open(base::ByteView key, base::ByteView sealed, base::ByteView ad);

// BIP-340 over SHA-256(message); deterministic (no auxiliary randomness).
base::Result<Sig64> Sign(const PrivateKey& key, base::ByteView message);
base::Result<Sig64> SignEnvelope(const envelope::Envelope& env, const PrivateKey& key);
// BIP-340 verification of sig over SHA-256(message) against the x coordinate of pub.
bool Verify(const PublicKey& pub, base::ByteView message, base::ByteView sig);

struct RecipientBox {
  Pub33 EphemeralPubkey{};
  base::Bytes Sealed;
};
base::Result<RecipientBox> EncryptForRecipient(const PublicKey& recipient, base::ByteView plaintext,
                                               base::ByteView ad);
// The same as one buffer: ephemeral key (33) || nonce || ciphertext || tag, for
// callers that store or send the two together (no second copy of a large text).
base::Result<base::Bytes> EncryptForRecipientJoined(const PublicKey& recipient, base::ByteView plaintext,
                                                    base::ByteView ad);
base::Result<base::Bytes> DecryptForRecipient(const PrivateKey& key, base::ByteView ephemeralPub,
                                              base::ByteView sealed, base::ByteView ad);
// Opens the joined form in its own buffer: the plaintext replaces the ciphertext
// and the buffer is returned trimmed to it (no second buffer of the full size).
base::Result<base::Bytes> DecryptForRecipientJoined(const PrivateKey& key, base::Bytes joined, base::ByteView ad);

// HMAC-SHA-256 keyed with LoginLabel over the challenge.
Key32 AuthDigest(base::ByteView challenge);

// ---- primitives, also used directly by tests against published vectors ----

Key32 Sha256(base::ByteView data);
Key32 HmacSha256(base::ByteView key, base::ByteView data);
base::Bytes HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info, std::size_t len);
base::Bytes Pbkdf2Sha256(base::ByteView password, base::ByteView salt, std::uint32_t iterations,
                         std::size_t len);
// Argon2id version 0x13; secret and ad may be empty.
base::Result<base::Bytes> Argon2id(base::ByteView password, base::ByteView salt, std::uint32_t t,
                                   std::uint32_t mKiB, std::uint32_t lanes, std::size_t len,
                                   base::ByteView secret = {}, base::ByteView ad = {});
// BIP-340 on a 32-byte digest; aux32 null means 32 zero bytes of auxiliary data.
base::Result<Sig64> SignDigest(const PrivateKey& key, base::ByteView digest32,
                               const std::uint8_t* aux32 = nullptr);
bool VerifyDigest(base::ByteView xonly32, base::ByteView digest32, base::ByteView sig64);

}  // namespace cx1::crypto
