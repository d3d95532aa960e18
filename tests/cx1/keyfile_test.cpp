// Key files: the interop files with their exact results, the wrapped format's
// field rules, the PEM and DER reader on damaged input, and the public-key helpers.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "cx1/crypto.h"
#include "tests/testdata.h"

namespace cx1::crypto {
namespace {

using testdata::hex;

const base::Kind* kindNamed(const std::string& name) {
  static const std::map<std::string, const base::Kind*> kinds{
      {"ErrBadKey", &ErrBadKey},         {"ErrBadPEM", &ErrBadPEM},         {"ErrOpenAEAD", &ErrOpenAEAD},
      {"ErrKeyFormat", &ErrKeyFormat},   {"ErrPRFWrap", &ErrPRFWrap},       {"ErrBadPass", &ErrBadPass},
      {"ErrNotPrivKey", &ErrNotPrivKey}, {"ErrBadParams", &ErrBadParams},   {"ErrUnsupported", &ErrUnsupported},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) throw std::runtime_error("unknown error kind " + name);
  return it->second;
}

std::string hexOf(base::ByteView b) { return base::hexEncode(b); }

void expectKey(const base::Result<PrivateKey>& k, const nlohmann::json& want) {
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(hexOf(k->Bytes()), want["priv_hex"].get<std::string>());
  EXPECT_EQ(hexOf(PublicBytes(*k)), want["pub_compressed_hex"].get<std::string>());
}

template <class T>
void expectFailure(const base::Result<T>& r, const nlohmann::json& want) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), *kindNamed(want["error_kind"]))) << r.error().message();
  EXPECT_EQ(r.error().message(), want["error_text"].get<std::string>());
}

template <class T>
void expectKind(const base::Result<T>& r, const base::Kind& kind) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), kind)) << r.error().message();
}

std::string passphraseOf(const nlohmann::json& f) {
  return f.contains("passphrase") ? f["passphrase"].get<std::string>() : "";
}

// ---- the interop key files ----

TEST(KeyFiles, InteropFilesLoadAsExpected) {
  const auto& files = testdata::manifest()["key_files"];
  ASSERT_GE(files.size(), 15u);
  for (const auto& f : files) {
    SCOPED_TRACE(f["file"].get<std::string>());
    auto contents = testdata::readBytes("interop/" + f["file"].get<std::string>());
    auto key = LoadKey(contents, passphraseOf(f));
    if (f["expect"]["ok"].get<bool>()) {
      expectKey(key, f["expect"]);
    } else {
      expectFailure(key, f["expect"]);
    }
    if (f.contains("wrong_passphrase")) {
      SCOPED_TRACE("wrong passphrase");
      expectFailure(LoadKey(contents, f["wrong_passphrase"].get<std::string>()), f["expect_wrong_passphrase"]);
    }
  }
}

TEST(KeyFiles, UnwrapGivesThePemByteForByte) {
  int checked = 0;
  for (const auto& f : testdata::manifest()["key_files"]) {
    if (f["format"] == "PEM" || !f["expect"]["ok"].get<bool>()) continue;
    SCOPED_TRACE(f["file"].get<std::string>());
    auto pem = UnwrapKey(testdata::readText("interop/" + f["file"].get<std::string>()), passphraseOf(f));
    ASSERT_TRUE(pem.has_value()) << pem.error().message();
    EXPECT_EQ(std::string(pem->begin(), pem->end()), testdata::readText("interop/" + f["plaintext_file"].get<std::string>()));
    checked++;
  }
  EXPECT_EQ(checked, 4);
}

TEST(KeyFiles, PlainPemIgnoresPassphrase) {
  auto alice = testdata::manifest()["keys"]["alice"];
  expectKey(LoadKey(testdata::readBytes("interop/keys/alice.pem"), "whatever"), {
      {"priv_hex", alice["priv_hex"]}, {"pub_compressed_hex", alice["pub_compressed_hex"]}});
}

// ---- the wrapped format ----

TEST(IsWrapped, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"CXKEY1$", true},
      {"CXKEY2$", true},
      {"\n\n  CXKEY1$a$b$c  \n\n", true},
      {"\tCXKEY2$m=8,t=1,p=1$a$b$c\r\n", true},
      {"CXKEY1", false},
      {"CXKEY3$a$b$c", false},
      {"cxkey1$a$b$c", false},
      {"CXKEY1 $a$b$c", false},
      {"xCXKEY1$", false},
      {"-----BEGIN EC PRIVATE KEY-----", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWrapped(c.text), c.want) << base::quote(c.text);
}

std::string b64(const base::Bytes& b) { return base::base64Encode(b); }

// A well-formed CXKEY2 text around the given parameter field; its ciphertext is
// random, so a file that gets past the field checks ends in ErrBadPass.
std::string v2File(const std::string& params) {
  return "CXKEY2$" + params + "$" + b64(base::Bytes(16, 7)) + "$" + b64(base::Bytes(24, 9)) + "$" +
         b64(base::Bytes(64, 5));
}

const std::string kKF = std::string(ErrKeyFormat.text);

TEST(UnwrapKey, FieldErrors) {
  const std::string nonce = b64(base::Bytes(24, 1)), ct = b64(base::Bytes(48, 2)), salt = b64(base::Bytes(16, 3));
  struct Case {
    std::string text;
    const base::Kind* kind;
    std::string message;
  } cases[] = {
      {"CXKEY1$PRF$x$y", &ErrPRFWrap, std::string(ErrPRFWrap.text)},
      {"CXKEY1$PRF$x", &ErrKeyFormat, kKF},
      {"CXKEY1$" + salt + "$" + nonce + "$" + ct + "$", &ErrKeyFormat, kKF},
      {"CXKEY1$", &ErrKeyFormat, kKF},
      {"CXKEY2$m=8,t=1,p=1$" + salt + "$" + nonce, &ErrKeyFormat, kKF},
      {"CXKEY2$m=8,t=1,p=1$" + salt + "$" + nonce + "$" + ct + "$x", &ErrKeyFormat, kKF},
      {"CXKEY3$a$b$c", &ErrKeyFormat, kKF},
      {"", &ErrKeyFormat, kKF},
      // Fields decode in order salt, nonce, ct; the first failure is reported.
      {"CXKEY1$!!!!$????$" + ct, &ErrKeyFormat, kKF + ": salt: illegal base64 data at input byte 0"},
      {"CXKEY1$" + salt + "$AAA$" + ct, &ErrKeyFormat, kKF + ": nonce: illegal base64 data at input byte 0"},
      {"CXKEY1$" + salt + "$" + nonce + "$AAAA=", &ErrKeyFormat, kKF + ": ct: illegal base64 data at input byte 4"},
      // A version-1 nonce of another length stops before any key derivation.
      {"CXKEY1$" + salt + "$" + b64(base::Bytes(23, 1)) + "$" + ct, &ErrKeyFormat,
       kKF + ": nonce: want 24 bytes, got 23"},
      {"CXKEY1$$$" + ct, &ErrKeyFormat, kKF + ": nonce: want 24 bytes, got 0"},
      // Version 2: the length error is wrapped once more, so the text repeats.
      {"CXKEY2$m=8,t=1,p=1$" + b64(base::Bytes(12, 3)) + "$" + nonce + "$" + ct, &ErrKeyFormat,
       kKF + ": salt: " + kKF + ": want 16 bytes, got 12"},
      {"CXKEY2$m=8,t=1,p=1$" + salt + "$" + b64(base::Bytes(25, 3)) + "$" + ct, &ErrKeyFormat,
       kKF + ": nonce: " + kKF + ": want 24 bytes, got 25"},
      {"CXKEY2$m=8,t=1,p=1$*$" + nonce + "$" + ct, &ErrKeyFormat,
       kKF + ": salt: illegal base64 data at input byte 0"},
      {"CXKEY2$m=8,t=1,p=1$" + salt + "$" + nonce + "$A", &ErrKeyFormat,
       kKF + ": ct: illegal base64 data at input byte 0"},
      // The parameter field is checked before the salt.
      {"CXKEY2$m=8$*$*$*", &ErrBadParams, std::string(ErrBadParams.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UnwrapKey(c.text, "pass");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), *c.kind)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(UnwrapKey, ArgonParameterField) {
  struct Case {
    std::string params;
    const base::Kind* kind;
  } cases[] = {
      // Well-formed and in range: derivation runs, the random ciphertext fails.
      {"m=8,t=1,p=1", &ErrBadPass},
      {"p=1,t=1,m=8", &ErrBadPass},
      {"m=32,t=1,p=4", &ErrBadPass},
      {"m=2040,t=1,p=255", &ErrBadPass},
      {"m=000008,t=01,p=1", &ErrBadPass},
      {"m=4,t=1,p=1,m=8", &ErrBadPass},  // a repeated letter overwrites; ranges are checked last
      // Malformed.
      {"m=65536,t=3", &ErrBadParams},
      {"m=65536, t=3,p=4", &ErrBadParams},
      {"m=65536,t=3,p=4,", &ErrBadParams},
      {",m=65536,t=3,p=4", &ErrBadParams},
      {"", &ErrBadParams},
      {"m=65536,t=3,m=65536", &ErrBadParams},
      {"m=65536,t=3,p=4,x=1", &ErrBadParams},
      {"M=65536,t=3,p=4", &ErrBadParams},
      {"m=,t=3,p=4", &ErrBadParams},
      {"m=65536,t=3,p=+4", &ErrBadParams},
      {"m=65536,t=3,p=-4", &ErrBadParams},
      {"m=0x10,t=3,p=4", &ErrBadParams},
      {"m:65536,t=3,p=4", &ErrBadParams},
      {"m==8,t=1,p=1", &ErrBadParams},
      {"m=65536;t=3;p=4", &ErrBadParams},
      // Out of range.
      {"m=4,t=3,p=1", &ErrUnsupported},
      {"m=7,t=1,p=1", &ErrUnsupported},
      {"m=65536,t=0,p=1", &ErrUnsupported},
      {"m=65536,t=3,p=0", &ErrUnsupported},
      {"m=2000000,t=1,p=1", &ErrUnsupported},
      {"m=1048577,t=1,p=1", &ErrUnsupported},
      {"m=65536,t=1,p=256", &ErrUnsupported},
      {"m=16,t=1,p=4", &ErrUnsupported},  // fewer than 8 blocks per lane
      // Values beyond 32 bits read as 4294967295, never wrapped round
      // (2^32 + 8 would wrap to a valid 8, 2^32 + 1 to a valid 1).
      {"m=4294967304,t=1,p=1", &ErrUnsupported},
      {"m=65536,t=1,p=4294967297", &ErrUnsupported},
      {"m=99999999999999999999999999,t=1,p=1", &ErrUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = UnwrapKey(v2File(c.params), "pass");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), *c.kind)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.kind->text);
  }
}

// A time cost of 2^32 - 1 passes would keep the derivation busy for ages: it is
// refused before any key derivation, so the answer comes at once. The call runs
// on a thread of its own, so a regression fails here instead of hanging.
TEST(UnwrapKey, HostileTimeCostRefusedAtOnce) {
  struct Case {
    std::string params;
    const base::Kind* kind;
  } cases[] = {
      {"m=8,t=4294967295,p=1", &ErrUnsupported},
      {"m=1048576,t=4294967295,p=4", &ErrUnsupported},
      {"m=8,t=99999999999,p=1", &ErrUnsupported},
      {"m=8,t=65,p=1", &ErrUnsupported},
      {"m=8,t=64,p=1", &ErrBadPass},  // the highest time cost accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto done = std::make_shared<std::promise<base::Result<base::SecureString>>>();
    auto answer = done->get_future();
    std::thread([done, file = v2File(c.params)] { done->set_value(UnwrapKey(file, "pass")); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the unwrap did not end";
    auto r = answer.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.kind->text);
  }
}

TEST(WrapKeyV2, OpensWithThePassphraseToTheSameKey) {
  const std::string pem = testdata::readText("interop/keys/bob.pem");
  auto text = WrapKeyV2(pem, "Ein Satz als Passphrase");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_TRUE(IsWrapped(*text));
  EXPECT_TRUE(text->starts_with("CXKEY2$m=65536,t=3,p=4$")) << *text;
  auto opened = UnwrapKey(*text, "Ein Satz als Passphrase");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(std::string(opened->data(), opened->size()), pem);
  expectKind(LoadKey(base::asBytes(*text), "ein Satz als Passphrase"), ErrBadPass);
  // A fresh salt and nonce every time.
  auto again = WrapKeyV2(pem, "Ein Satz als Passphrase");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *text);
}

TEST(NeedsPasskey, OnlyTheFourFieldPrfForm) {
  EXPECT_TRUE(NeedsPasskey("CXKEY1$PRF$x$y"));
  EXPECT_TRUE(NeedsPasskey("\n  CXKEY1$PRF$bm9uY2U=$Y3Q=\n"));
  EXPECT_FALSE(NeedsPasskey("CXKEY1$PRF$x"));  // a format error, not a passkey file
  EXPECT_FALSE(NeedsPasskey("CXKEY1$cHJm$x$y"));
  EXPECT_FALSE(NeedsPasskey("CXKEY2$PRF$x$y$z"));
  EXPECT_FALSE(NeedsPasskey(testdata::readText("interop/keys/alice_v1.cxkey")));
}

std::vector<std::string> splitDollar(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0, i;
  while ((i = s.find('$', start)) != std::string::npos) out.push_back(s.substr(start, i - start)), start = i + 1;
  out.push_back(s.substr(start));
  return out;
}

std::string joinDollar(const std::vector<std::string>& f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); i++) s += (i ? "$" : "") + f[i];
  return s;
}

// The real CXKEY2 file (m=65536, t=2, p=4) with its parameter field rewritten:
// any order, and a repeated letter whose last value is the real one, give the
// same key.
TEST(UnwrapKey, ParameterOrderAndRepetitionDeriveTheSameKey) {
  const auto& alice = testdata::manifest()["keys"]["alice"];
  auto fields = splitDollar(testdata::readText("interop/keys/alice_v2.cxkey"));
  ASSERT_EQ(fields.size(), 5u);
  ASSERT_EQ(fields[1], "m=65536,t=2,p=4");
  for (std::string params : {"t=2,p=4,m=65536", "m=8,t=2,p=4,m=65536", "p=4,t=9,m=65536,t=2"}) {
    SCOPED_TRACE(params);
    fields[1] = params;
    auto key = LoadKey(base::asBytes(joinDollar(fields)), "Bergwanderung im Nebel");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(hexOf(key->Bytes()), alice["priv_hex"].get<std::string>());
  }
  // A different but valid t derives another key.
  fields[1] = "m=65536,t=3,p=4";
  expectKind(LoadKey(base::asBytes(joinDollar(fields)), "Bergwanderung im Nebel"), ErrBadPass);
}

TEST(UnwrapKey, LineBreaksInBase64AndSurroundingWhitespace) {
  auto fields = splitDollar(testdata::readText("interop/keys/alice_v1.cxkey"));
  ASSERT_EQ(fields.size(), 4u);
  auto wrap = [](std::string s) {
    for (std::size_t i = 16; i < s.size(); i += 17) s.insert(i, i % 2 ? "\n" : "\r\n");
    return s;
  };
  fields[1] = wrap(fields[1]);
  fields[3] = wrap(fields[3]);
  std::string text = "\n\n  " + joinDollar(fields) + "\n\n";
  ASSERT_TRUE(IsWrapped(text));
  auto key = LoadKey(base::asBytes(text), "Kaffee-und-Kuchen-42");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(hexOf(key->Bytes()), testdata::manifest()["keys"]["alice"]["priv_hex"].get<std::string>());
}

TEST(UnwrapKey, DamagedCiphertextIsBadPass) {
  auto fields = splitDollar(testdata::readText("interop/keys/alice_v1.cxkey"));
  auto ct = base::base64Decode(fields[3]);
  ASSERT_TRUE(ct.has_value());
  struct Case {
    const char* what;
    base::Bytes ct;
  } cases[] = {
      {"first byte flipped", *ct},
      {"cut to the tag", base::Bytes(ct->end() - 16, ct->end())},
      {"shorter than a tag", base::Bytes(ct->begin(), ct->begin() + 15)},
      {"empty", {}},
  };
  cases[0].ct[0] ^= 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fields[3] = b64(c.ct);
    auto r = UnwrapKey(joinDollar(fields), "Kaffee-und-Kuchen-42");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), ErrBadPass));
    EXPECT_EQ(r.error().message(), ErrBadPass.text);
  }
}

TEST(LoadKey, WrappedLookingTextIsNotParsedAsPem) {
  // Not wrapped: falls through to the PEM parser.
  expectKind(LoadKey(base::asBytes("CXKEY3$a$b$c"), ""), ErrBadPEM);
  // Wrapped: the unwrap error comes back unchanged.
  auto r = LoadKey(base::asBytes("CXKEY1$PRF$x$y"), "");
  expectKind(r, ErrPRFWrap);
  EXPECT_EQ(r.error().message(), ErrPRFWrap.text);
}

// ---- PEM and DER ----

std::string pemOf(const base::Bytes& der, const std::string& type = "EC PRIVATE KEY", const std::string& eol = "\n") {
  std::string body = b64(der), out = "-----BEGIN " + type + "-----" + eol;
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + eol;
  return out + "-----END " + type + "-----" + eol;
}

base::Result<PrivateKey> loadDer(const base::Bytes& der) { return LoadPrivatePEM(base::asBytes(pemOf(der))); }

base::Bytes aliceDer() { return hex(testdata::manifest()["key_files"][0]["der_hex"]); }

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kPEM = std::string(ErrBadPEM.text);
const std::string kAlicePriv = "a18a215d4b58ae0e9747136e2c252efa6d5aee0d3b9bd648cc6f3a828f4d4974";

TEST(LoadPrivatePEM, AcceptedVariants) {
  ASSERT_EQ(testdata::manifest()["key_files"][0]["file"], "keys/alice.pem");
  auto der = aliceDer();
  auto scalar = hex(kAlicePriv);
  struct Case {
    const char* what;
    std::string pem;
  } cases[] = {
      {"CRLF line ends", pemOf(der, "EC PRIVATE KEY", "\r\n")},
      {"bytes after the structure", pemOf(cat({der, hex("0500deadbeef")}))},
      {"text after the block", pemOf(der) + "trailing words\n"},
      {"no newline at the end", pemOf(der).substr(0, pemOf(der).size() - 1)},
      {"a broken block before the real one", "-----BEGIN EC PRIVATE KEY-----\n%%%%\n-----END EC PRIVATE KEY-----\n" + pemOf(der)},
      {"version and scalar only", pemOf(cat({hex("3025020101"), hex("0420"), scalar}))},
      {"any version value", pemOf(cat({hex("302502017f"), hex("0420"), scalar}))},
      {"a 65-byte [1] that is not compared", pemOf(cat({hex("306b020101"), hex("0420"), scalar, hex("a144034200"),
                                                       base::Bytes(65, 4)}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = LoadPrivatePEM(base::asBytes(c.pem));
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(hexOf(k->Bytes()), kAlicePriv);
  }
}

TEST(LoadPrivatePEM, RejectedStructures) {
  auto scalar = hex(kAlicePriv);
  auto seqOf = [](const base::Bytes& body) {
    return cat({base::Bytes{0x30, static_cast<std::uint8_t>(body.size())}, body});
  };
  struct Case {
    const char* what;
    base::Bytes der;
    std::string message;
  } cases[] = {
      {"empty", {}, kPEM + ": asn1: syntax error: data truncated"},
      {"scalar zero", seqOf(cat({hex("020101"), hex("0420"), base::Bytes(32, 0)})), kPEM + ": scalar out of range"},
      {"scalar all ones", seqOf(cat({hex("020101"), hex("0420"), base::Bytes(32, 0xff)})), kPEM + ": scalar out of range"},
      {"33-byte scalar", seqOf(cat({hex("020101"), hex("0421"), base::Bytes(33, 1)})), kPEM + ": bad scalar length 33"},
      {"empty scalar", seqOf(hex("0201010400")), kPEM + ": bad scalar length 0"},
      {"P-384 curve", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a00706052b81040022")})),
       kPEM + ": curve 1.3.132.0.34"},
      {"2-arc first byte", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a0050603883701")})),
       kPEM + ": curve 2.999.1"},
      // Encoding faults reach the caller as the decoder's message.
      {"SET instead of SEQUENCE", hex("3100"), kPEM + ": asn1: structure error: tags don't match (want SEQUENCE, got class 0 tag 17)"},
      {"indefinite length", hex("3080020101000000"), kPEM + ": asn1: syntax error: indefinite length found (not DER)"},
      {"non-minimal length", hex("308103020101"), kPEM + ": asn1: structure error: non-minimal length"},
      {"length with leading zero", hex("30820003020101"), kPEM + ": asn1: structure error: superfluous leading zeros in length"},
      {"length beyond the data", hex("3005020101"), kPEM + ": asn1: syntax error: data truncated"},
      {"missing scalar", seqOf(hex("020101")), kPEM + ": asn1: syntax error: data truncated"},
      {"empty version", seqOf(cat({hex("0200"), hex("0420"), scalar})), kPEM + ": asn1: syntax error: empty integer"},
      {"padded version", seqOf(cat({hex("02020001"), hex("0420"), scalar})),
       kPEM + ": asn1: structure error: integer not minimally-encoded"},
      {"scalar as INTEGER", seqOf(cat({hex("020101"), hex("0220"), scalar})),
       kPEM + ": asn1: structure error: tags don't match (want OCTET STRING, got class 0 tag 2)"},
      {"[0] holding no OID", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a0020500")})),
       kPEM + ": asn1: structure error: tags don't match (want OBJECT IDENTIFIER, got class 0 tag 5)"},
      {"empty OID", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a0020600")})),
       kPEM + ": asn1: syntax error: zero length OBJECT IDENTIFIER"},
      {"OID cut inside an arc", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a003060181")})),
       kPEM + ": asn1: syntax error: truncated base 128 integer"},
      {"primitive [0]", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("800100")})),
       kPEM + ": asn1: structure error: explicit tag [0] is not constructed"},
      {"empty BIT STRING", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a1020300")})),
       kPEM + ": asn1: syntax error: zero length BIT STRING"},
      {"BIT STRING padding 8", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a103030108")})),
       kPEM + ": asn1: syntax error: invalid padding bits in BIT STRING"},
      {"truncated element after the scalar", seqOf(cat({hex("020101"), hex("0420"), scalar, hex("a105")})),
       kPEM + ": asn1: syntax error: data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = loadDer(c.der);
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(base::is(k.error(), ErrBadPEM));
    EXPECT_EQ(k.error().message(), c.message);
  }
}

// Every prefix of a real key's DER is refused cleanly, never read past its end.
TEST(LoadPrivatePEM, EveryTruncationIsRefused) {
  auto der = aliceDer();
  for (std::size_t n = 0; n < der.size(); n++) {
    SCOPED_TRACE(n);
    auto k = loadDer(base::Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(base::is(k.error(), ErrBadPEM));
    EXPECT_TRUE(k.error().message().starts_with(kPEM + ": asn1: ")) << k.error().message();
  }
}

TEST(LoadPrivatePEM, TextWithoutAUsableBlock) {
  auto der = aliceDer();
  std::string body = b64(der);
  std::string noise(1 << 20, 'A');
  for (std::size_t i = 0; i < noise.size(); i += 7) noise[i] = static_cast<char>(i * 31 % 251 + 1);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain text", "hello\n"},
      {"one MiB of noise", noise},
      {"PKCS #8 type", pemOf(der, "PRIVATE KEY")},
      {"type with a trailing blank", pemOf(der, "EC PRIVATE KEY ")},
      {"public key", pemOf(der, "PUBLIC KEY")},
      {"no end line", "-----BEGIN EC PRIVATE KEY-----\n" + body + "\n"},
      {"end line of another type", "-----BEGIN EC PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n"},
      {"begin not at a line start", "x-----BEGIN EC PRIVATE KEY-----\n" + body + "\n-----END EC PRIVATE KEY-----\n"},
      {"bad base64 body", "-----BEGIN EC PRIVATE KEY-----\n" + body + "!\n-----END EC PRIVATE KEY-----\n"},
      {"another type first", pemOf(der, "CERTIFICATE") + pemOf(der)},
      {"huge block of noise", pemOf(base::Bytes(noise.begin(), noise.end()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = LoadPrivatePEM(base::asBytes(c.text));
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(base::is(k.error(), ErrBadPEM)) << k.error().message();
    EXPECT_TRUE(k.error().message().starts_with(kPEM)) << k.error().message();
  }
}

// ---- private and public keys ----

TEST(PrivateKey, FromBytesRange) {
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string nMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  auto one = base::Bytes(32, 0);
  one[31] = 1;
  EXPECT_TRUE(PrivateKey::FromBytes(one).has_value());
  EXPECT_TRUE(PrivateKey::FromBytes(hex(nMinus1)).has_value());
  expectKind(PrivateKey::FromBytes(hex(n)), ErrBadKey);
  expectKind(PrivateKey::FromBytes(base::Bytes(32, 0)), ErrBadKey);
  expectKind(PrivateKey::FromBytes(base::Bytes(31, 1)), ErrBadKey);
  expectKind(PrivateKey::FromBytes(base::Bytes(33, 1)), ErrBadKey);
  auto k = PrivateKey::FromBytes(hex(n));
  EXPECT_EQ(k.error().message(), std::string(ErrBadKey.text) + ": scalar out of range");
}

TEST(PrivateKey, GenerateGivesDistinctUsableKeys) {
  auto a = PrivateKey::Generate(), b = PrivateKey::Generate();
  EXPECT_NE(a.Bytes(), b.Bytes());
  EXPECT_TRUE(PrivateKey::FromBytes(a.Bytes()).has_value());
  auto pub = PublicBytes(a);
  EXPECT_TRUE(pub[0] == 2 || pub[0] == 3);
}

TEST(PublicBytes, InteropKeys) {
  for (const auto& [name, k] : testdata::manifest()["keys"].items()) {
    SCOPED_TRACE(name);
    auto key = PrivateKey::FromBytes(hex(k["priv_hex"]));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hexOf(PublicBytes(*key)), k["pub_compressed_hex"].get<std::string>());
    // The other encodings of the same key parse to the same point.
    for (const char* field : {"pub_uncompressed_hex", "pub_compressed_hex"}) {
      auto pub = ParsePubKey(hex(k[field]));
      ASSERT_TRUE(pub.has_value()) << field;
      EXPECT_EQ(hexOf(pub->compressed), k["pub_compressed_hex"].get<std::string>());
    }
  }
}

TEST(ParsePubKey, InteropVectors) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["parse_pubkey"].empty());
  for (const auto& c : p["parse_pubkey"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    auto r = ParsePubKey(hex(c["input_hex"]));
    if (c.contains("expect_compressed_hex")) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(hexOf(r->compressed), c["expect_compressed_hex"].get<std::string>());
    } else {
      expectKind(r, *kindNamed(c["expect_error_kind"]));
    }
  }
}

TEST(ParsePubKey, EvenAndOddY) {
  // bob's key has odd y: its x alone names the other point.
  const auto& bob = testdata::manifest()["keys"]["bob"];
  auto x = ParsePubKey(hex(bob["pub_xonly_hex"]));
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(hexOf(x->compressed), "02" + bob["pub_xonly_hex"].get<std::string>());
  auto odd = ParsePubKey(hex(bob["pub_compressed_hex"]));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(hexOf(odd->compressed), bob["pub_compressed_hex"].get<std::string>());
  // Hybrid encoding (0x07 for odd y), as libsecp256k1 accepts it.
  auto hybrid = hex(bob["pub_uncompressed_hex"]);
  hybrid[0] = 0x07;
  auto h = ParsePubKey(hybrid);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->compressed, odd->compressed);
  hybrid[0] = 0x06;  // parity does not match y
  expectKind(ParsePubKey(hybrid), ErrBadKey);
}

TEST(ParsePubKey, InvalidInputs) {
  const std::string p = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
  const auto& alice = testdata::manifest()["keys"]["alice"];
  auto alter = [](base::Bytes b, std::size_t i, std::uint8_t v) { b[i] = v; return b; };
  auto pub65 = hex(alice["pub_uncompressed_hex"]);
  struct Case {
    const char* what;
    base::Bytes in;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x02}},
      {"x equal to the field size", hex(p)},
      {"x not on the curve", hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")},
      {"prefix 0x05", alter(hex(alice["pub_compressed_hex"]), 0, 0x05)},
      {"prefix 0x04 on 33 bytes", alter(hex(alice["pub_compressed_hex"]), 0, 0x04)},
      {"65 bytes with y changed", alter(pub65, 64, pub65[64] ^ 1)},
      {"34 bytes", cat({hex(alice["pub_compressed_hex"]), {0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParsePubKey(c.in);
    expectKind(r, ErrBadKey);
    EXPECT_TRUE(r.error().message().starts_with(std::string(ErrBadKey.text) + ": ")) << r.error().message();
  }
}

}  // namespace
}  // namespace cx1::crypto
