// Key files: plain SEC1 PEM keys and the passphrase-wrapped CXKEY1/CXKEY2 texts,
// plus the two public-key helpers the rest of the protocol needs.
#include <secp256k1.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "cx1/crypto.h"

namespace cx1::crypto {

// primitives.cpp
const secp256k1_context* secpContext();
void sodiumReady();

namespace {

// CXKEY1 files carry no KDF parameters, so this count is part of the format. Changing it would
// stop existing CXKEY1 files from opening.
constexpr std::uint32_t kPbkdf2Iterations = 310000;
constexpr std::size_t kNonceLen = 24;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSaltLenV2 = 16;
// Ceilings on what a CXKEY2 file may ask for, so opening a file cannot demand unbounded memory or
// time.
constexpr std::uint32_t kMaxArgonMemKiB = 1048576;  // 1 GiB
constexpr std::uint32_t kMaxArgonPasses = 64;
// What `tovra-cli key wrap` writes: 64 MiB, 3 passes, 4 lanes.
constexpr std::uint32_t kWrapMemKiB = 65536, kWrapPasses = 3, kWrapLanes = 4;
constexpr std::string_view kPemType = "EC PRIVATE KEY";
// The arcs 1.3.132.0.10 as parseOID returns them. LoadPrivatePEM compares arc lists, not encoded
// bytes.
const std::vector<std::uint32_t> kSecp256k1OID{1, 3, 132, 0, 10};

// The six characters isspace accepts in the C locale, checked without any dependence on locale or
// on the signedness of char.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty fields and always returns at least one. "a$$b" gives {"a", "", "b"}, and "" gives
// {""}, which lets UnwrapKey read fields[0] on any input.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// ---- wrapped key files ----

struct ArgonParams {
  std::uint32_t m = 0, t = 0, p = 0;
};

// Items may come in any order. A repeated letter keeps its last value, but all three letters must
// appear. Digits saturate at UINT32_MAX, so a long number cannot wrap around to a small,
// acceptable one; "m=99999999999" becomes 4294967295 and then fails the memory ceiling.
base::Result<ArgonParams> parseArgonParams(std::string_view field) {
  ArgonParams out;
  bool seenM = false, seenT = false, seenP = false;
  for (std::string_view item : split(field, ',')) {
    // ^[mtp]=\d+$
    if (item.size() < 3 || (item[0] != 'm' && item[0] != 't' && item[0] != 'p') || item[1] != '=')
      return base::fail(ErrBadParams);
    std::uint64_t v = 0;
    for (char c : item.substr(2)) {
      if (c < '0' || c > '9') return base::fail(ErrBadParams);
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    }
    auto v32 = static_cast<std::uint32_t>(v);
    switch (item[0]) {
      case 'm': out.m = v32, seenM = true; break;
      case 't': out.t = v32, seenT = true; break;
      default: out.p = v32, seenP = true; break;
    }
  }
  if (!seenM || !seenT || !seenP) return base::fail(ErrBadParams);
  // Worked cases: "m=65536,t=3,p=4" passes every check below. m=16 with p=4 fails the rule of 8
  // blocks per lane (16 < 32). m=7 fails here.
  if (out.m < 8 || out.m > kMaxArgonMemKiB || out.t == 0 || out.p == 0) return base::fail(ErrUnsupported);
  // Each pass walks the whole memory once: a damaged or hostile file must not
  // keep the program busy for hours before the passphrase can even be checked.
  if (out.t > kMaxArgonPasses) return base::fail(ErrUnsupported);
  // The lane count is 8 bits wide in the derivation.
  if (out.p > 255) return base::fail(ErrUnsupported);
  // RFC 9106 requires at least 8 blocks per lane. Raising m silently would
  // derive a key the writer never used, so such files are refused.
  if (out.m < 8 * out.p) return base::fail(ErrUnsupported);
  return out;
}

// Base64 plus an exact length, used for the CXKEY2 salt (16 bytes) and nonce (24 bytes). A base64
// error passes through unchanged; a wrong length becomes ErrKeyFormat.
base::Result<base::Bytes> decodeFixed(std::string_view text, std::size_t want) {
  auto b = base::base64Decode(text);
  if (!b) return base::fail(b.error());
  if (b->size() != want) return base::failf("%w: want %d bytes, got %d", ErrKeyFormat, want, b->size());
  return b;
}

// A wrong passphrase and a damaged ciphertext look the same to the tag check, so both report
// ErrBadPass, as do a bad nonce length and a ciphertext shorter than the tag. No associated data
// is used. The opened text must contain "PRIVATE KEY", which turns a file wrapping something other
// than a key into ErrNotPrivKey.
base::Result<base::SecureString> openAEAD(const Key32& key, base::ByteView nonce, base::ByteView ct) {
  if (nonce.size() != kNonceLen || ct.size() < kTagLen) return base::fail(ErrBadPass);
  sodiumReady();
  base::SecureBytes plain(ct.size() - kTagLen);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, ct.data(), ct.size(), nullptr, 0,
                                                 nonce.data(), key.data()) != 0)
    return base::fail(ErrBadPass);
  base::SecureString text(reinterpret_cast<const char*>(plain.data()), n);
  if (text.find("PRIVATE KEY") == base::SecureString::npos) return base::fail(ErrNotPrivKey);
  return text;
}

// Runs after the wrapping key is derived, so the key is wiped on every path.
base::Result<base::SecureString> openWith(base::Bytes&& derived, base::ByteView nonce, base::ByteView ct) {
  Key32 key{};
  // Both callers request 32 bytes from their KDF, which matches the size of Key32.
  std::copy(derived.begin(), derived.end(), key.begin());
  base::wipe(derived);
  auto r = openAEAD(key, nonce, ct);
  base::wipe(key.data(), key.size());
  return r;
}

base::Result<base::SecureString> unwrapV1(const std::vector<std::string_view>& f, std::string_view pass) {
  // CXKEY1$salt$nonce$ciphertext: four $-separated fields. A salt of the literal "PRF" marks a
  // passkey-wrapped file, which is reported as ErrPRFWrap before any base64 is decoded.
  if (f.size() != 4) return base::fail(ErrKeyFormat);
  if (f[1] == "PRF") return base::fail(ErrPRFWrap);
  auto salt = base::base64Decode(f[1]);
  if (!salt) return base::failf("%w: salt: %v", ErrKeyFormat, salt.error());
  auto nonce = base::base64Decode(f[2]);
  if (!nonce) return base::failf("%w: nonce: %v", ErrKeyFormat, nonce.error());
  auto ct = base::base64Decode(f[3]);
  if (!ct) return base::failf("%w: ct: %v", ErrKeyFormat, ct.error());
  // CXKEY1 fixes no salt length, so only the nonce length is checked here. openAEAD checks the
  // ciphertext against the tag length.
  if (nonce->size() != kNonceLen)
    return base::failf("%w: nonce: want %d bytes, got %d", ErrKeyFormat, kNonceLen, nonce->size());
  // PBKDF2-SHA-256 with 310000 iterations and a 32-byte output. The passphrase bytes are used as
  // given, with no normalization.
  return openWith(Pbkdf2Sha256(base::asBytes(pass), *salt, kPbkdf2Iterations, 32), *nonce, *ct);
}

base::Result<base::SecureString> unwrapV2(const std::vector<std::string_view>& f, std::string_view pass) {
  // CXKEY2$params$salt$nonce$ciphertext, the line WrapKeyV2 writes. The parameters are parsed and
  // bounded before Argon2id runs, so a file asking for too much fails with ErrUnsupported instead
  // of spending the memory and time.
  if (f.size() != 5) return base::fail(ErrKeyFormat);
  auto params = parseArgonParams(f[1]);
  if (!params) return base::fail(params.error());
  auto salt = decodeFixed(f[2], kSaltLenV2);
  if (!salt) return base::failf("%w: salt: %v", ErrKeyFormat, salt.error());
  auto nonce = decodeFixed(f[3], kNonceLen);
  if (!nonce) return base::failf("%w: nonce: %v", ErrKeyFormat, nonce.error());
  auto ct = base::base64Decode(f[4]);
  if (!ct) return base::failf("%w: ct: %v", ErrKeyFormat, ct.error());
  auto key = Argon2id(base::asBytes(pass), *salt, params->t, params->m, params->p, 32);
  if (!key) return base::fail(key.error());
  // An Argon2id error is returned as is. The derived bytes are moved in so that openWith can wipe
  // them.
  return openWith(std::move(*key), *nonce, *ct);
}

// ---- PEM ----

// The first complete PEM block: its type and its decoded body. Like RFC 7468
// parsers, text before the block is skipped, and a block that does not parse
// is passed over in favour of the next one.
struct PemBlock {
  std::string type;
  base::SecureBytes der;
};

// For each "-----BEGIN " at the start of a line, reads the type from that line, finds the matching
// END line, strips any RFC 1421 header section and the blanks, and decodes the base64. A failure
// at any of these steps resumes the search after this BEGIN. Only running out of BEGINs, or a
// BEGIN line with no newline after it, ends the search with nothing.
std::optional<PemBlock> findPem(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  std::size_t from = 0;
  while (true) {
    std::size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kBegin.size();
    // from already points past this BEGIN, so the continue cannot loop on the same match.
    if (at != 0 && data[at - 1] != '\n') continue;  // must start a line
    std::size_t eol = data.find('\n', at);
    std::string_view line = data.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    line = trimSpace(line);
    if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) continue;
    std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    if (eol == std::string_view::npos) return std::nullopt;
    std::string end = "-----END " + type + "-----";
    std::string_view rest = data.substr(eol + 1);
    // The END line must name the same type: a block begun with "EC PRIVATE KEY" ends only at
    // "-----END EC PRIVATE KEY-----", and must also start a line.
    std::size_t endAt = rest.find(end);
    if (endAt == std::string_view::npos) continue;
    if (endAt != 0 && rest[endAt - 1] != '\n') continue;
    std::string_view body = rest.substr(0, endAt);
    // RFC 1421 headers ("Proc-Type: ...") precede the base64 lines.
    if (std::size_t colon = body.find(':'); colon != std::string_view::npos) {
      std::size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\n\r\n");
      // A colon means there are headers. They must end in a blank line that comes after the first
      // colon, or the block is passed over. The body then starts at the blank line's second line
      // break.
      if (blank == std::string_view::npos || blank < colon) continue;
      body = body.substr(blank + 1);
    }
    base::SecureString clean;
    clean.reserve(body.size());
    // Only spaces and tabs are removed here; line breaks stay in the text given to base64Decode.
    for (char c : body)
      if (c != ' ' && c != '\t') clean.push_back(c);
    auto der = base::base64Decode(clean);
    if (!der) continue;
    PemBlock out{std::move(type), base::SecureBytes(der->begin(), der->end())};
    // The plain decoded copy is wiped once its bytes are in the SecureBytes.
    base::wipe(*der);
    return out;
  }
}

// ---- DER, just enough for the SEC1 ECPrivateKey structure ----

enum : std::uint8_t { kUniversal = 0, kContext = 2 };
enum : std::uint32_t { kTagInteger = 2, kTagBitString = 3, kTagOctetString = 4, kTagOID = 6, kTagSequence = 16 };

// One DER element: its class (the top two bits of the identifier byte), the constructed bit, the
// tag number, and a view of its contents into the reader's buffer, with no copy.
struct Tlv {
  std::uint8_t cls = 0;
  bool constructed = false;
  std::uint32_t tag = 0;
  base::ByteView body;
};

base::Error asn1Syntax(std::string_view msg) { return base::errorf("asn1: syntax error: %s", msg); }
base::Error asn1Structure(std::string_view msg) { return base::errorf("asn1: structure error: %s", msg); }

// Reads consecutive DER elements from one buffer, moving off_ past each one. A nested element is
// read by a new DerReader over its body. Every view it returns points into the original buffer,
// which must outlive the views.
class DerReader {
 public:
  explicit DerReader(base::ByteView d) : d_(d) {}
  bool empty() const { return off_ >= d_.size(); }

  // The class and tag of the next element without consuming it; nothing at the end.
  base::Result<std::optional<std::pair<std::uint8_t, std::uint32_t>>> peekTag() const {
    using Tag = std::optional<std::pair<std::uint8_t, std::uint32_t>>;
    if (empty()) return Tag{};
    // Reads through a copy, so off_ is left untouched. A malformed element fails here just as it
    // would in next().
    DerReader copy = *this;
    auto t = copy.next();
    if (!t) return base::fail(t.error());
    return Tag{std::pair{t->cls, t->tag}};
  }

  base::Result<Tlv> next() {
    Tlv t;
    if (off_ >= d_.size()) return base::fail(asn1Syntax("data truncated"));
    std::uint8_t b = d_[off_++];
    t.cls = b >> 6;
    t.constructed = (b & 0x20) != 0;
    t.tag = b & 0x1f;
    // Base-128 digits, at most 4 of them (28 bits), with no leading 0x80 digit. The result must be
    // at least 31, since smaller tags have to use the short form. Bytes 1f 20, for example, give
    // tag 32.
    if (t.tag == 0x1f) {  // high tag number form
      t.tag = 0;
      for (int i = 0;; i++) {
        if (off_ >= d_.size()) return base::fail(asn1Syntax("data truncated"));
        std::uint8_t c = d_[off_++];
        if (i == 0 && c == 0x80) return base::fail(asn1Structure("base 128 integer not minimally-encoded"));
        if (i >= 4) return base::fail(asn1Structure("base 128 integer too large"));
        t.tag = t.tag << 7 | (c & 0x7f);
        if (!(c & 0x80)) break;
      }
      if (t.tag < 0x1f) return base::fail(asn1Structure("non-minimal tag"));
    }
    if (off_ >= d_.size()) return base::fail(asn1Syntax("data truncated"));
    std::uint8_t l = d_[off_++];
    std::size_t len = l;
    if (l == 0x80) return base::fail(asn1Syntax("indefinite length found (not DER)"));
    // The low 7 bits count the length bytes (at most 4), which may not start with a zero. The
    // value must be 128 or more, or the short form was required: 81 80 gives length 128, while 81
    // 7f is refused.
    if (l & 0x80) {
      std::size_t n = l & 0x7f;
      if (n > 4) return base::fail(asn1Structure("length too large"));
      len = 0;
      for (std::size_t i = 0; i < n; i++) {
        if (off_ >= d_.size()) return base::fail(asn1Syntax("data truncated"));
        std::uint8_t c = d_[off_++];
        if (i == 0 && c == 0) return base::fail(asn1Structure("superfluous leading zeros in length"));
        len = len << 8 | c;
      }
      if (len < 0x80) return base::fail(asn1Structure("non-minimal length"));
    }
    // Compared against the bytes left, so off_ + len cannot overflow.
    if (len > d_.size() - off_) return base::fail(asn1Syntax("data truncated"));
    t.body = d_.subspan(off_, len);
    off_ += len;
    return t;
  }

  // The next element, which must carry the given universal tag.
  base::Result<Tlv> expect(std::uint32_t tag, bool constructed, std::string_view what) {
    auto t = next();
    if (!t) return t;
    // Class, tag and the constructed bit must all match, so a constructed SEQUENCE met where a
    // primitive was expected fails.
    if (t->cls != kUniversal || t->tag != tag || t->constructed != constructed)
      return base::fail(asn1Structure(base::format("tags don't match (want %s, got class %d tag %d)", what,
                                                   t->cls, t->tag)));
    return t;
  }

 private:
  base::ByteView d_;
  std::size_t off_ = 0;
};

// DER's minimal two's complement: a leading 00 may only come before a byte with its top bit set,
// and a leading ff only before one with that bit clear. So 00 7f is refused and 00 80 accepted.
// Integers over 8 bytes are refused; the value itself is never used.
base::Status checkInteger(base::ByteView b) {
  if (b.empty()) return base::fail(asn1Syntax("empty integer"));
  if (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80))))
    return base::fail(asn1Structure("integer not minimally-encoded"));
  if (b.size() > 8) return base::fail(asn1Structure("integer too large"));
  return {};
}

// Each subidentifier is base-128, with the high bit marking that more digits follow; values above
// 2^32-1 are refused. The first one packs two arcs as 40·a+b: 0x2b (43) gives 1.3, and any value
// of 80 or more gives arc 2 with the remainder as the second arc, so 88 gives 2.8.
base::Result<std::vector<std::uint32_t>> parseOID(base::ByteView b) {
  if (b.empty()) return base::fail(asn1Syntax("zero length OBJECT IDENTIFIER"));
  std::vector<std::uint32_t> arcs;
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint64_t v = 0;
    std::size_t start = i;
    for (;;) {
      if (i >= b.size()) return base::fail(asn1Syntax("truncated base 128 integer"));
      std::uint8_t c = b[i++];
      if (i - 1 == start && c == 0x80) return base::fail(asn1Structure("base 128 integer not minimally-encoded"));
      v = v << 7 | (c & 0x7f);
      if (v > UINT32_MAX) return base::fail(asn1Structure("base 128 integer too large"));
      if (!(c & 0x80)) break;
    }
    if (arcs.empty()) {
      // The first subidentifier packs the first two arcs.
      std::uint32_t first = v < 80 ? static_cast<std::uint32_t>(v / 40) : 2;
      arcs.push_back(first);
      arcs.push_back(static_cast<std::uint32_t>(v - 40u * first));
    } else {
      arcs.push_back(static_cast<std::uint32_t>(v));
    }
  }
  return arcs;
}

// Used only to name an unexpected curve in LoadPrivatePEM's error, for example "1.3.132.0.10".
std::string dotted(const std::vector<std::uint32_t>& arcs) {
  std::string s;
  for (std::size_t i = 0; i < arcs.size(); i++) {
    if (i) s += '.';
    s += std::to_string(arcs[i]);
  }
  return s;
}

// BIT STRING contents: the bytes after the unused-bits octet.
base::Result<base::ByteView> bitStringBytes(base::ByteView b) {
  if (b.empty()) return base::fail(asn1Syntax("zero length BIT STRING"));
  std::uint8_t unused = b[0];
  // The first byte counts the padding bits in the last byte (0 to 7). With no content bytes it
  // must be 0, and the padding bits themselves must be zero. The caller only ever uses whole
  // bytes.
  if (unused > 7 || (b.size() == 1 && unused > 0) || (b.back() & ((1u << unused) - 1)) != 0)
    return base::fail(asn1Syntax("invalid padding bits in BIT STRING"));
  return b.subspan(1);
}

// Views into the DER buffer of the PEM block, valid only while that buffer lives.
struct Sec1PrivateKey {
  base::ByteView privateKey;
  std::vector<std::uint32_t> curve;  // empty when absent
  std::optional<base::ByteView> pub;
};

// Fields after [1] and bytes after the structure are ignored.
base::Result<Sec1PrivateKey> parseSec1(base::ByteView der) {
  DerReader top(der);
  auto seq = top.expect(kTagSequence, true, "SEQUENCE");
  if (!seq) return base::fail(seq.error());
  DerReader in(seq->body);
  Sec1PrivateKey out;
  // The version INTEGER must be well formed, but its value is not checked.
  auto version = in.expect(kTagInteger, false, "INTEGER");
  if (!version) return base::fail(version.error());
  if (auto ok = checkInteger(version->body); !ok) return base::fail(ok.error());
  auto priv = in.expect(kTagOctetString, false, "OCTET STRING");
  if (!priv) return base::fail(priv.error());
  out.privateKey = priv->body;

  // An explicit context tag [n] wrapping one element of the given universal tag.
  auto explicitField = [&](std::uint32_t n, std::uint32_t innerTag,
                           std::string_view what) -> base::Result<std::optional<Tlv>> {
    auto tag = in.peekTag();
    if (!tag) return base::fail(tag.error());
    // When the next element is missing or is not context tag [n], the field counts as absent and
    // nothing is consumed. So [1] is still found after a missing [0].
    if (!*tag || (*tag)->first != kContext || (*tag)->second != n) return std::optional<Tlv>{};
    auto outer = in.next();
    if (!outer) return base::fail(outer.error());
    if (!outer->constructed)
      return base::fail(asn1Structure(base::format("explicit tag [%d] is not constructed", n)));
    DerReader inner(outer->body);
    auto t = inner.expect(innerTag, false, what);
    if (!t) return base::fail(t.error());
    return std::optional<Tlv>{*t};
  };

  // [0] carries the curve OID and [1] the public key as a BIT STRING; both are optional.
  auto curve = explicitField(0, kTagOID, "OBJECT IDENTIFIER");
  if (!curve) return base::fail(curve.error());
  if (*curve) {
    auto arcs = parseOID((*curve)->body);
    if (!arcs) return base::fail(arcs.error());
    out.curve = std::move(*arcs);
  }
  auto pub = explicitField(1, kTagBitString, "BIT STRING");
  if (!pub) return base::fail(pub.error());
  if (*pub) {
    auto bytes = bitStringBytes((*pub)->body);
    if (!bytes) return base::fail(bytes.error());
    out.pub = *bytes;
  }
  return out;
}

// 33 bytes: 02 or 03 according to y's parity, then x.
Pub33 serializeCompressed(const secp256k1_pubkey& pk) {
  Pub33 out{};
  std::size_t n = out.size();
  secp256k1_ec_pubkey_serialize(secpContext(), out.data(), &n, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

}  // namespace

// ---- PrivateKey ----

base::Result<PrivateKey> PrivateKey::FromBytes(base::ByteView scalar32) {
  if (scalar32.size() != 32) return base::failf("%w: bad scalar length %d", ErrBadKey, scalar32.size());
  // Refuses zero and any value at or above the group order.
  if (!secp256k1_ec_seckey_verify(secpContext(), scalar32.data()))
    return base::failf("%w: scalar out of range", ErrBadKey);
  PrivateKey k;
  std::copy(scalar32.begin(), scalar32.end(), k.d_.begin());
  return k;
}

PrivateKey PrivateKey::Generate() {
  PrivateKey k;
  // Rejection sampling: a random 256-bit value is out of range with
  // probability about 2^-128.
  do {
    base::randomBytes(k.d_.data(), k.d_.size());
  } while (!secp256k1_ec_seckey_verify(secpContext(), k.d_.data()));
  return k;
}

// ---- key files ----

bool IsWrapped(std::string_view text) {
  text = trimSpace(text);
  // Only the prefix is checked here; the field count and contents are checked when the key is
  // unwrapped. Surrounding whitespace is ignored, as in UnwrapKey.
  return text.size() >= 7 && (text.starts_with("CXKEY1$") || text.starts_with("CXKEY2$"));
}

bool NeedsPasskey(std::string_view text) {
  auto fields = split(trimSpace(text), '$');
  // Matches exactly the shape that unwrapV1 refuses with ErrPRFWrap, so a caller can skip the
  // passphrase prompt.
  return fields.size() == 4 && fields[0] == "CXKEY1" && fields[1] == "PRF";
}

base::Result<std::string> WrapKeyV2(std::string_view pem, std::string_view passphrase) {
  // A fresh 16-byte salt, and Seal adds a fresh nonce. Seal's output is split after 24 bytes into
  // the nonce field and the ciphertext-with-tag field, in the order unwrapV2 expects.
  base::Bytes salt = base::randomBytes(kSaltLenV2);
  auto key = Argon2id(base::asBytes(passphrase), salt, kWrapPasses, kWrapMemKiB, kWrapLanes, 32);
  if (!key) return base::fail(key.error());
  auto sealed = Seal(*key, base::asBytes(pem), {});
  base::wipe(*key);
  if (!sealed) return base::fail(sealed.error());
  base::ByteView s(*sealed);
  // The parameters are written into the file, and they pass parseArgonParams (65536 ≥ 8·4, t=3,
  // p=4), so unwrapV2 derives the same key from them.
  return base::format("CXKEY2$m=%d,t=%d,p=%d$%s$%s$%s\n", kWrapMemKiB, kWrapPasses, kWrapLanes,
                      base::base64Encode(salt), base::base64Encode(s.first(kNonceLen)),
                      base::base64Encode(s.subspan(kNonceLen)));
}

base::Result<base::SecureString> UnwrapKey(std::string_view text, std::string_view passphrase) {
  auto fields = split(trimSpace(text), '$');
  // split always returns at least one field, so fields[0] exists even for empty text, which then
  // fails with ErrKeyFormat.
  if (fields[0] == "CXKEY1") return unwrapV1(fields, passphrase);
  if (fields[0] == "CXKEY2") return unwrapV2(fields, passphrase);
  return base::fail(ErrKeyFormat);
}

base::Result<PrivateKey> LoadKey(base::ByteView contents, std::string_view passphrase) {
  std::string_view text = base::asText(contents);
  // Any text without a CXKEY prefix is parsed as plain PEM, and the passphrase goes unused.
  if (!IsWrapped(text)) return LoadPrivatePEM(contents);
  auto pem = UnwrapKey(text, passphrase);
  if (!pem) return base::fail(pem.error());
  // Both buffers wipe themselves when they go, whatever the parse gives.
  base::SecureBytes buf(pem->begin(), pem->end());
  return LoadPrivatePEM(buf);
}

base::Result<PrivateKey> LoadPrivatePEM(base::ByteView data) {
  auto block = findPem(base::asText(data));
  // Only the first decodable PEM block is examined. If its type is not EC PRIVATE KEY the load
  // fails, even when a later block would match.
  if (!block || block->type != kPemType) return base::fail(ErrBadPEM);
  auto key = parseSec1(block->der);
  if (!key) return base::failf("%w: %v", ErrBadPEM, key.error());
  // A missing curve parameter is taken as secp256k1. Any other curve is refused and named in the
  // error.
  if (!key->curve.empty() && key->curve != kSecp256k1OID)
    return base::failf("%w: curve %v", ErrBadPEM, dotted(key->curve));
  // Exactly 32 bytes: a scalar shortened by dropping leading zeros is refused, not padded.
  if (key->privateKey.size() != 32) return base::failf("%w: bad scalar length %d", ErrBadPEM, key->privateKey.size());
  auto priv = PrivateKey::FromBytes(key->privateKey);
  if (!priv) return base::failf("%w: scalar out of range", ErrBadPEM);
  // An embedded public key is compared only in its 33-byte compressed form; a 65-byte uncompressed
  // one is not compared.
  if (key->pub && key->pub->size() == 33) {
    Pub33 derived = PublicBytes(*priv);
    if (!std::equal(derived.begin(), derived.end(), key->pub->begin()))
      return base::failf("%w: embedded pubkey mismatch", ErrBadPEM);
  }
  return priv;
}

Pub33 PublicBytes(const PrivateKey& key) {
  secp256k1_pubkey pk;
  // A PrivateKey is always in range, so this cannot fail.
  if (!secp256k1_ec_pubkey_create(secpContext(), &pk, key.Bytes().data())) std::abort();
  return serializeCompressed(pk);
}

base::Result<PublicKey> ParsePubKey(base::ByteView data) {
  const secp256k1_context* ctx = secpContext();
  secp256k1_pubkey pk;
  // 32 bytes means BIP-340 x-only. The prefix 02 is added so the key parses as the point with even
  // y.
  if (data.size() == 32) {
    // BIP-340: the x-only key stands for the point with even y.
    Pub33 c{};
    c[0] = 0x02;
    std::copy(data.begin(), data.end(), c.begin() + 1);
    if (!secp256k1_ec_pubkey_parse(ctx, &pk, c.data(), c.size()))
      return base::failf("%w: %v", ErrBadKey, "x-only key is not a point on the curve");
  } else if (data.empty() || !secp256k1_ec_pubkey_parse(ctx, &pk, data.data(), data.size())) {
    return base::failf("%w: %v", ErrBadKey,
                       base::format("not a valid SEC1 public key (%d bytes)", data.size()));
  }
  // compressed is normalized, so a 33-byte and a 65-byte encoding of one point compare equal under
  // operator==. An x-only key equals the compressed key with prefix 02.
  PublicKey out{serializeCompressed(pk)};
  static_assert(sizeof pk.data == sizeof out.point);
  // Keeps the parsed point, so pointOf can hand it to Verify and sharedKey without parsing again.
  std::memcpy(out.point.data(), pk.data, sizeof pk.data);
  out.hasPoint = true;
  return out;
}

}  // namespace cx1::crypto
