// Hashes, MACs, key derivation and BIP-340 on raw digests: thin wrappers over
// OpenSSL, libargon2 and libsecp256k1 so the rest of the package never touches
// those APIs directly.
#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cx1/crypto.h"

namespace cx1::crypto {

// Shared by keyfile.cpp and crypto.cpp.
const secp256k1_context* secpContext();
void sodiumReady();

namespace {

// OpenSSL only fails here on allocation failure or a broken installation;
// neither leaves anything sensible to return, and a wrong key must never be
// handed out instead.
[[noreturn]] void libraryFailure(const char* what) {
  std::fprintf(stderr, "cx1 crypto: %s failed\n", what);
  std::abort();
}

// OpenSSL wants a non-null pointer even for empty inputs.
const unsigned char* ptrOrEmpty(base::ByteView b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

base::Bytes deriveKdf(const char* name, OSSL_PARAM* params, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (!kdf) libraryFailure(name);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) libraryFailure(name);
  base::Bytes out(len);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) libraryFailure(name);
  return out;
}

}  // namespace

void sodiumReady() {
  // sodium_init picks the fastest implementations and is safe to call from any
  // thread; once is enough.
  static const bool ok = sodium_init() >= 0;
  if (!ok) libraryFailure("sodium_init");
}

const secp256k1_context* secpContext() {
  // One context for the process, randomised once as a side-channel blinding;
  // after that it is only read, which libsecp256k1 allows from any thread.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (!c) libraryFailure("secp256k1_context_create");
    unsigned char seed[32];
    base::randomBytes(seed, sizeof seed);
    if (!secp256k1_context_randomize(c, seed)) libraryFailure("secp256k1_context_randomize");
    base::wipe(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

Key32 Sha256(base::ByteView data) {
  Key32 out{};
  unsigned int n = 0;
  if (EVP_Digest(ptrOrEmpty(data), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    libraryFailure("SHA-256");
  return out;
}

Key32 HmacSha256(base::ByteView key, base::ByteView data) {
  Key32 out{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), ptrOrEmpty(key), static_cast<int>(key.size()), ptrOrEmpty(data), data.size(),
            out.data(), &n) ||
      n != out.size())
    libraryFailure("HMAC-SHA-256");
  return out;
}

base::Bytes HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info, std::size_t len) {
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptrOrEmpty(ikm)), ikm.size());
  // An absent salt means HashLen zero bytes (RFC 5869 2.2), the same as an empty one.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  return deriveKdf(OSSL_KDF_NAME_HKDF, params, len);
}

base::Bytes Pbkdf2Sha256(base::ByteView password, base::ByteView salt, std::uint32_t iterations,
                         std::size_t len) {
  char digest[] = "SHA256";
  std::uint64_t iter = iterations;
  // Key files may carry an empty salt; switch off the SP 800-132 minimums.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<unsigned char*>(ptrOrEmpty(password)), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(ptrOrEmpty(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return deriveKdf(OSSL_KDF_NAME_PBKDF2, params, len);
}

base::Result<base::Bytes> Argon2id(base::ByteView password, base::ByteView salt, std::uint32_t t,
                                   std::uint32_t mKiB, std::uint32_t lanes, std::size_t len,
                                   base::ByteView secret, base::ByteView ad) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (len > kMax || password.size() > kMax || salt.size() > kMax || secret.size() > kMax || ad.size() > kMax)
    return base::failf("argon2: input too long");
  base::Bytes out(len);
  // libargon2 takes non-const pointers but only writes to them with the
  // clearing flags, which stay off.
  auto mut = [](base::ByteView b) { return b.empty() ? nullptr : const_cast<std::uint8_t*>(b.data()); };
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(len);
  ctx.pwd = mut(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = mut(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = mut(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = mut(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = mKiB;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    base::wipe(out);
    return base::failf("argon2: %s", argon2_error_message(rc));
  }
  return out;
}

base::Result<Sig64> SignDigest(const PrivateKey& key, base::ByteView digest32, const std::uint8_t* aux32) {
  if (digest32.size() != 32) return base::failf("crypto: sign: digest must be 32 bytes, got %d", digest32.size());
  const secp256k1_context* ctx = secpContext();
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(ctx, &kp, key.Bytes().data())) {
    base::wipe(&kp, sizeof kp);
    return base::failf("%w: keypair", ErrBadKey);
  }
  Sig64 sig{};
  // A null aux pointer makes libsecp256k1 use 32 zero bytes: deterministic.
  int ok = secp256k1_schnorrsig_sign32(ctx, sig.data(), digest32.data(), &kp, aux32);
  base::wipe(&kp, sizeof kp);
  if (!ok) return base::failf("crypto: schnorr signing failed");
  return sig;
}

bool VerifyDigest(base::ByteView xonly32, base::ByteView digest32, base::ByteView sig64) {
  if (xonly32.size() != 32 || digest32.size() != 32 || sig64.size() != 64) return false;
  const secp256k1_context* ctx = secpContext();
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_xonly_pubkey_parse(ctx, &pk, xonly32.data())) return false;
  return secp256k1_schnorrsig_verify(ctx, sig64.data(), digest32.data(), digest32.size(), &pk) == 1;
}

}  // namespace cx1::crypto
