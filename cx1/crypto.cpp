// Sealed boxes, recipient encryption (ECIES), signatures and the login digest.
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "cx1/crypto.h"

namespace cx1::crypto {

// primitives.cpp
const secp256k1_context* secpContext();
void sodiumReady();

namespace {

// Sizes of the sealed layout: a 24-byte nonce, a 16-byte tag and a 32-byte key. The static_assert
// fixes them as part of the wire format, so a libsodium build with other sizes fails to compile
// instead of producing boxes no other client can open.
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
static_assert(kNonceLen == 24 && kTagLen == 16 && kKeyLen == 32);

// Only an exact 32-byte key passes. libsodium reads exactly kKeyLen bytes through the pointer, so
// a shorter or longer key must fail here with ErrBadKey before any libsodium call.
base::Status checkKey(base::ByteView key) {
  if (key.size() != kKeyLen) return base::failf("%w: aead key: want %d bytes, got %d", ErrBadKey, kKeyLen, key.size());
  return {};
}

// ECDH output is the bare x coordinate; the default would hash the point.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

// The point of pub: the one ParsePubKey kept, or parsed from the bytes.
bool pointOf(const PublicKey& pub, secp256k1_pubkey* point) {
  if (pub.hasPoint) {
    std::memcpy(point->data, pub.point.data(), sizeof point->data);
    return true;
  }
  return secp256k1_ec_pubkey_parse(secpContext(), point, pub.compressed.data(), pub.compressed.size()) == 1;
}

// Derives the symmetric key for one key pair. The ECDH x coordinate (32 bytes) is the HKDF input
// key material, with an empty salt and info as the label, and 32 bytes come out. Both sides reach
// the same key because a·(bG) equals b·(aG). The raw shared secret and the HKDF output are wiped
// on every path; only the derived key leaves, and each caller wipes it after use.
base::Result<Key32> sharedKey(const PrivateKey& priv, const PublicKey& pub, std::string_view info) {
  const secp256k1_context* ctx = secpContext();
  secp256k1_pubkey point;
  if (!pointOf(pub, &point)) return base::failf("%w: %v", ErrBadKey, "not a point on the curve");
  Key32 shared{};
  if (!secp256k1_ecdh(ctx, shared.data(), &point, priv.Bytes().data(), copyX, nullptr)) {
    base::wipe(shared.data(), shared.size());
    return base::failf("%w: %v", ErrBadKey, "ecdh failed");
  }
  base::Bytes okm = HkdfSha256(shared, {}, base::asBytes(info), 32);
  base::wipe(shared.data(), shared.size());
  Key32 key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  base::wipe(okm);
  return key;
}

}  // namespace

base::Result<base::Bytes> Seal(base::ByteView key, base::ByteView plaintext, base::ByteView ad) {
  if (auto ok = checkKey(key); !ok) return base::fail(ok.error());
  sodiumReady();
  // Layout is nonce || ciphertext || tag, and the ciphertext is as long as the plaintext, so 100
  // plaintext bytes give 140 bytes out. The random nonce is written straight into the head of out
  // and read from there as the encryption nonce, so it is stored without a second copy.
  base::Bytes out(kNonceLen + plaintext.size() + kTagLen);
  base::randomBytes(out.data(), kNonceLen);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &n, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, out.data(), key.data());
  return out;
}

base::Result<base::Bytes> Open(base::ByteView key, base::ByteView sealed, base::ByteView ad) {
  if (auto ok = checkKey(key); !ok) return base::fail(ok.error());
  // Anything shorter than nonce plus tag cannot be a box. An input of exactly 40 bytes opens to an
  // empty plaintext.
  if (sealed.size() < kNonceLen + kTagLen) return base::fail(ErrOpenAEAD);
  sodiumReady();
  base::Bytes plain(sealed.size() - kNonceLen - kTagLen);
  unsigned long long n = 0;
  // libsodium checks the tag before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data() + kNonceLen,
                                                 sealed.size() - kNonceLen, ad.data(), ad.size(), sealed.data(),
                                                 key.data()) != 0) {
    base::wipe(plain);
    return base::fail(ErrOpenAEAD);
  }
  return plain;
}

// Hashes first, then signs the 32-byte digest through SignDigest with no auxiliary randomness. The
// same key and message therefore always give the same signature, and Verify hashes in the same
// way.
base::Result<Sig64> Sign(const PrivateKey& key, base::ByteView message) {
  Key32 digest = Sha256(message);
  return SignDigest(key, digest);
}

// Signs the encoding without the signature record, so a receiver can rebuild SigningBytes from the
// decoded envelope and check it. An envelope that fails validation (over 255 blob refs, ciphertext
// under 40 bytes) fails here before anything is signed.
base::Result<Sig64> SignEnvelope(const envelope::Envelope& env, const PrivateKey& key) {
  auto bytes = env.SigningBytes();
  if (!bytes) return base::fail(bytes.error());
  return Sign(key, *bytes);
}

bool Verify(const PublicKey& pub, base::ByteView message, base::ByteView sig) {
  Key32 digest = Sha256(message);
  // A key without a kept point takes the x-only path. Byte 0 of the compressed form is the parity
  // prefix, and the remaining 32 bytes are x.
  if (!pub.hasPoint) return VerifyDigest(base::ByteView(pub.compressed).subspan(1), digest, sig);
  // schnorrsig_verify reads exactly 64 bytes from sig, so the length must be checked first.
  if (sig.size() != 64) return false;
  // BIP-340 checks against the x coordinate alone; dropping the parity of a
  // point already decompressed needs no second square root.
  const secp256k1_context* ctx = secpContext();
  secp256k1_pubkey point;
  secp256k1_xonly_pubkey xonly;
  if (!pointOf(pub, &point) || !secp256k1_xonly_pubkey_from_pubkey(ctx, &xonly, nullptr, &point)) return false;
  return secp256k1_schnorrsig_verify(ctx, sig.data(), digest.data(), digest.size(), &xonly) == 1;
}

base::Result<RecipientBox> EncryptForRecipient(const PublicKey& recipient, base::ByteView plaintext,
                                               base::ByteView ad) {
  // Used for this one message and dropped (PrivateKey wipes itself).
  PrivateKey eph = PrivateKey::Generate();
  // A fresh ephemeral key for each message means two messages to the same recipient never share a
  // key. The recipient recomputes the key from its own private key and the ephemeral public key
  // carried in the RecipientBox.
  auto key = sharedKey(eph, recipient, PayloadInfo);
  if (!key) return base::fail(key.error());
  auto sealed = Seal(*key, plaintext, ad);
  // Wiped before the seal result is checked, so the key is gone on both paths.
  base::wipe(key->data(), key->size());
  if (!sealed) return base::fail(sealed.error());
  return RecipientBox{PublicBytes(eph), std::move(*sealed)};
}

base::Result<base::Bytes> EncryptForRecipientJoined(const PublicKey& recipient, base::ByteView plaintext,
                                                    base::ByteView ad) {
  PrivateKey eph = PrivateKey::Generate();
  auto key = sharedKey(eph, recipient, PayloadInfo);
  if (!key) return base::fail(key.error());
  sodiumReady();
  const Pub33 pub = PublicBytes(eph);
  // 33 + 24 + plaintext + 16 bytes, so 100 plaintext bytes give 173. After the 33-byte key, the
  // layout is exactly Seal's output, and DecryptForRecipientJoined reads it the same way.
  base::Bytes out(pub.size() + kNonceLen + plaintext.size() + kTagLen);
  std::copy(pub.begin(), pub.end(), out.begin());
  std::uint8_t* nonce = out.data() + pub.size();
  base::randomBytes(nonce, kNonceLen);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &n, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key->data());
  base::wipe(key->data(), key->size());
  return out;
}

base::Result<base::Bytes> DecryptForRecipient(const PrivateKey& key, base::ByteView ephemeralPub,
                                              base::ByteView sealed, base::ByteView ad) {
  // Accepts any form ParsePubKey takes (32, 33 or 65 bytes), not only the 33 bytes the encrypting
  // side writes.
  auto eph = ParsePubKey(ephemeralPub);
  if (!eph) return base::fail(eph.error());
  auto k = sharedKey(key, *eph, PayloadInfo);
  if (!k) return base::fail(k.error());
  auto plain = Open(*k, sealed, ad);
  base::wipe(k->data(), k->size());
  return plain;
}

base::Result<base::Bytes> DecryptForRecipientJoined(const PrivateKey& key, base::Bytes joined, base::ByteView ad) {
  constexpr std::size_t pubLen = std::tuple_size_v<Pub33>;
  // Checked in the order of the split form, so both report the same errors.
  auto eph = ParsePubKey(base::ByteView(joined).first(std::min(joined.size(), pubLen)));
  if (!eph) return base::fail(eph.error());
  auto k = sharedKey(key, *eph, PayloadInfo);
  if (!k) return base::fail(k.error());
  // The length is checked only after key agreement, as in DecryptForRecipient, where Open checks
  // it after the key is derived. The key is wiped on this early exit too. The minimum is 33 + 24 +
  // 16 = 73 bytes.
  if (joined.size() < pubLen + kNonceLen + kTagLen) {
    base::wipe(k->data(), k->size());
    return base::fail(ErrOpenAEAD);
  }
  sodiumReady();
  std::uint8_t* nonce = joined.data() + pubLen;
  std::uint8_t* text = nonce + kNonceLen;
  const std::size_t sealedLen = joined.size() - pubLen - kNonceLen;
  unsigned long long n = 0;
  // In place: libsodium checks the tag over the ciphertext before it writes any
  // plaintext, and the stream cipher may overwrite its own input.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(text, &n, nullptr, text, sealedLen, ad.data(),
                                                             ad.size(), nonce, k->data());
  base::wipe(k->data(), k->size());
  if (rc != 0) return base::fail(ErrOpenAEAD);
  // Drops the key and the nonce (57 bytes) from the front, then trims the tag. For a 173-byte
  // input n is 100, which leaves exactly the plaintext.
  joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(pubLen + kNonceLen));
  joined.resize(static_cast<std::size_t>(n));
  return joined;
}

// Keyed with the fixed 13-byte LoginLabel, not with any user key, so the client and the relay
// derive the same digest from the challenge alone.
Key32 AuthDigest(base::ByteView challenge) { return HmacSha256(base::asBytes(LoginLabel), challenge); }

}  // namespace cx1::crypto
