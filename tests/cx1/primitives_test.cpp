// Primitives against published vectors (RFCs, BIP-340, the XChaCha draft) and
// the key derivations of the interop key files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "cx1/crypto.h"
#include "tests/testdata.h"

namespace cx1::crypto {
namespace {

using testdata::hex;

// Results are compared as hex strings, so a failing EXPECT_EQ prints both values readably;
// comparisons against the vector files rely on their hex matching base::hexEncode's letter case.
std::string hexOf(base::ByteView b) { return base::hexEncode(b); }

// Covers three inputs: the empty message, a single-block message and a message that spills into a
// second block.
TEST(Sha256, KnownAnswers) {
  // FIPS 180-2 examples.
  EXPECT_EQ(hexOf(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(Sha256(base::asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes plus the 0x80 padding byte and the 8-byte length come to 65, which exceeds one
  // 64-byte block, so the padding must produce a second block.
  EXPECT_EQ(hexOf(Sha256(base::asBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, Rfc4231Vectors) {
  auto v = testdata::readJson("vectors/hmac_sha256.json");
  // Indexing a missing key yields null, and empty() is true for null, so this stops a missing or
  // empty vector list from passing with zero checks.
  ASSERT_FALSE(v["vectors"].empty());
  for (const auto& c : v["vectors"]) {
    // Labels each failure with the vector's name, because the loop body is otherwise identical for
    // every case.
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(hexOf(HmacSha256(hex(c["key"]), hex(c["data"]))), c["mac"].get<std::string>());
  }
}

TEST(HkdfSha256, Rfc5869Vectors) {
  auto v = testdata::readJson("vectors/hkdf_sha256.json");
  ASSERT_FALSE(v["vectors"].empty());
  for (const auto& c : v["vectors"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The output length "l" comes from the file, so each vector also tests a different output
    // size.
    auto okm = HkdfSha256(hex(c["ikm"]), hex(c["salt"]), hex(c["info"]), c["l"].get<std::size_t>());
    EXPECT_EQ(hexOf(okm), c["okm"].get<std::string>());
  }
}

// These are the cases the interop fixtures depend on; they use "_hex" field names and "length"
// rather than the RFC file's "l".
TEST(HkdfSha256, PayloadKeyVectors) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["hkdf"].empty());
  for (const auto& c : p["hkdf"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    auto okm = HkdfSha256(hex(c["ikm_hex"]), hex(c["salt_hex"]), hex(c["info_hex"]), c["length"].get<std::size_t>());
    EXPECT_EQ(hexOf(okm), c["okm_hex"].get<std::string>());
  }
}

// Shared by the fast and the slow test so both read the same fields (p, s, c, dklen) and decode
// them the same way.
void checkPbkdf2(const nlohmann::json& c) {
  SCOPED_TRACE(c["name"].get<std::string>());
  auto dk = Pbkdf2Sha256(hex(c["p"]), hex(c["s"]), c["c"].get<std::uint32_t>(), c["dklen"].get<std::size_t>());
  EXPECT_EQ(hexOf(dk), c["dk"].get<std::string>());
}

TEST(Pbkdf2Sha256, PublishedVectors) {
  auto v = testdata::readJson("vectors/pbkdf2_hmac_sha256.json");
  int run = 0;
  for (const auto& c : v["vectors"]) {
    // Rows flagged "slow" run only in SlowVector; rows without the flag default to false and run
    // here.
    if (c.value("slow", false)) continue;  // see SlowVector
    checkPbkdf2(c);
    run++;
  }
  // A floor on the number of checked rows, so a vector file that lost rows or gained "slow" flags
  // fails instead of passing with fewer checks.
  EXPECT_GE(run, 6);
}

TEST(Pbkdf2Sha256, SlowVector) {
  // 16,777,216 iterations: a few seconds, kept apart so it runs beside the others.
  auto v = testdata::readJson("vectors/pbkdf2_hmac_sha256.json");
  int run = 0;
  // The comma expression runs the check and then counts it, both only for flagged rows; exactly
  // one such row must exist.
  for (const auto& c : v["vectors"])
    if (c.value("slow", false)) checkPbkdf2(c), run++;
  EXPECT_EQ(run, 1);
}

TEST(Argon2id, Rfc9106VectorWithSecretAndAssociatedData) {
  auto v = testdata::readJson("vectors/argon2id.json");
  ASSERT_FALSE(v["vectors"].empty());
  for (const auto& c : v["vectors"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Argon2id takes no version argument, so a vector built for any other version (0x13 is the one
    // checked) could never match; the test stops rather than reporting a wrong tag.
    ASSERT_EQ(c["version"].get<int>(), 0x13);
    auto tag = Argon2id(hex(c["password"]), hex(c["salt"]), c["passes"].get<std::uint32_t>(),
                        c["memory_kib"].get<std::uint32_t>(), c["lanes"].get<std::uint32_t>(),
                        c["tag_length"].get<std::size_t>(), hex(c["secret"]), hex(c["associated_data"]));
    // On failure the error's message is printed beside the assertion.
    ASSERT_TRUE(tag.has_value()) << tag.error().message();
    EXPECT_EQ(hexOf(*tag), c["tag"].get<std::string>());
  }
}

TEST(Argon2id, RejectsParametersTheAlgorithmForbids) {
  // 16 KiB over 4 lanes gives 4 blocks of 1 KiB per lane, fewer than the 8 required. The second
  // call keeps 8 KiB on 1 lane, which is 8 blocks and allowed, so only its 4-byte salt can cause
  // the rejection.
  auto salt = base::Bytes(16, 1);
  // Fewer than 8 blocks per lane.
  EXPECT_FALSE(Argon2id(base::asBytes("pw"), salt, 1, 16, 4, 32).has_value());
  // Salt shorter than 8 bytes.
  EXPECT_FALSE(Argon2id(base::asBytes("pw"), base::Bytes(4, 1), 1, 8, 1, 32).has_value());
}

// The wrapping keys of the interop key files: PBKDF2 with 310,000 iterations
// for CXKEY1, Argon2id with four lanes for CXKEY2.
TEST(KeyDerivation, InteropWrappingKeys) {
  // Counts each KDF kind separately, so the manifest must keep at least two files of each.
  int v1 = 0, v2 = 0;
  for (const auto& f : testdata::manifest()["key_files"]) {
    // Key files that list no expected wrapping key are skipped and not counted.
    if (!f.contains("wrapping_key_hex")) continue;
    SCOPED_TRACE(f["file"].get<std::string>());
    const auto& kdf = f["kdf"];
    auto pass = hex(f["passphrase_utf8_hex"]);
    auto salt = hex(f["salt_hex"]);
    base::Bytes key;
    // Any name other than the PBKDF2 one falls through to the Argon2id branch, where an unknown
    // name fails the ASSERT.
    if (kdf["name"] == "PBKDF2-HMAC-SHA256") {
      key = Pbkdf2Sha256(pass, salt, kdf["iterations"].get<std::uint32_t>(), kdf["dk_len"].get<std::size_t>());
      v1++;
    } else {
      ASSERT_EQ(kdf["name"], "Argon2id");
      // The six-argument form passes neither a secret nor associated data, unlike the RFC 9106
      // vector above.
      auto r = Argon2id(pass, salt, kdf["t"].get<std::uint32_t>(), kdf["m_kib"].get<std::uint32_t>(),
                        kdf["p"].get<std::uint32_t>(), kdf["dk_len"].get<std::size_t>());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      key = *r;
      v2++;
    }
    // Both branches end here, so either KDF's output is compared with the same field.
    EXPECT_EQ(hexOf(key), f["wrapping_key_hex"].get<std::string>());
  }
  // Together with the checks below, this fails if the manifest loses either kind of key file.
  EXPECT_GE(v1, 2);
  EXPECT_GE(v2, 2);
}

// The draft's AEAD vector, fed to Open as nonce || ciphertext || tag.
TEST(XChaCha20Poly1305, DraftVectorOpens) {
  auto v = testdata::readJson("vectors/xchacha20poly1305.json");
  ASSERT_FALSE(v["vectors"].empty());
  for (const auto& c : v["vectors"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The 24-byte XChaCha nonce comes first, then the ciphertext and tag are appended, which gives
    // the single buffer layout that Open takes.
    base::Bytes box = hex(c["iv"]);
    for (auto b : hex(c["ciphertext"])) box.push_back(b);
    for (auto b : hex(c["tag"])) box.push_back(b);
    auto plain = Open(hex(c["key"]), box, hex(c["aad"]));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(hexOf(*plain), c["plaintext"].get<std::string>());
    // Without the associated data the tag no longer matches.
    auto noAad = Open(hex(c["key"]), box, {});
    // The box and key are unchanged, so the failure can only come from the dropped associated
    // data.
    ASSERT_FALSE(noAad.has_value());
    // base::is matches the error against the ErrOpenAEAD sentinel, so the test does not depend on
    // the error's message.
    EXPECT_TRUE(base::is(noAad.error(), ErrOpenAEAD));
  }
}

TEST(XChaCha20Poly1305, InteropBoxes) {
  auto p = testdata::readJson("interop/primitives.json");
  const auto& boxes = p["aead"];
  ASSERT_FALSE(boxes.empty());
  for (const auto& c : boxes) {
    SCOPED_TRACE(c["description"].get<std::string>());
    auto sealed = hex(c["sealed_hex"]);
    // Comparing the decoded size first means a truncated or extra hex field shows up as a length
    // mismatch, not as a puzzling Open failure.
    ASSERT_EQ(sealed.size(), c["sealed_len"].get<std::size_t>());
    auto plain = Open(hex(c["key_hex"]), sealed, hex(c["aad_hex"]));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(hexOf(*plain), c["plaintext_hex"].get<std::string>());
  }
  ASSERT_FALSE(p["aead_negative"].empty());
  for (const auto& c : p["aead_negative"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    // "of" is the index of a positive box; the negative case reuses that box's key and, unless it
    // gives its own "aad_hex", its associated data.
    const auto& base = boxes[c["of"].get<std::size_t>()];
    auto aad = hex(c.contains("aad_hex") ? c["aad_hex"] : base["aad_hex"]);
    auto r = Open(hex(base["key_hex"]), hex(c["sealed_hex"]), aad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), ErrOpenAEAD));
    // The message must equal the sentinel's text exactly, with nothing appended about which part
    // failed.
    EXPECT_EQ(r.error().message(), ErrOpenAEAD.text);
  }
}

// ---- BIP-340 ----

// The published BIP-340 test vectors (bitcoin/bips, bip-0340/test-vectors.csv)
// of the final standard, where R has even y.
constexpr const char* kBip340Vectors = R"csv(index,secret key,public key,aux_rand,message,signature,verification result,comment
0,0000000000000000000000000000000000000000000000000000000000000003,F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9,0000000000000000000000000000000000000000000000000000000000000000,0000000000000000000000000000000000000000000000000000000000000000,E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0,TRUE,
1,B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,0000000000000000000000000000000000000000000000000000000000000001,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A,TRUE,
2,C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9,DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8,C87AA53824B4D7AE2EB035A2B5BBBCCC080E76CDC6D1692C4B0B62D798E6D906,7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C,5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7,TRUE,
3,0B432B2677937381AEF05BB02A66ECD012773062CF3FA2549E44F58ED2401710,25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF,7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3,TRUE,test fails if msg is reduced modulo p or n
4,,D69C3509BB99E412E68B0FE8544E72837DFA30746D8BE2AA65975F29D22DC7B9,,4DF3C3F68FCC83B27E9D42C90431A72499F17875C81A599B566C9889B9696703,00000000000000000000003B78CE563F89A0ED9414F5AA28AD0D96D6795F9C6376AFB1548AF603B3EB45C9F8207DEE1060CB71C04E80F593060B07D28308D7F4,TRUE,
5,,EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,public key not on the curve
6,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A14602975563CC27944640AC607CD107AE10923D9EF7A73C643E166BE5EBEAFA34B1AC553E2,FALSE,has_even_y(R) is false
7,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,1FA62E331EDBC21C394792D2AB1100A7B432B013DF3F6FF4F99FCB33E0E1515F28890B3EDB6E7189B630448B515CE4F8622A954CFE545735AAEA5134FCCDB2BD,FALSE,negated message
8,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769961764B3AA9B2FFCB6EF947B6887A226E8D7C93E00C5ED0C1834FF0D0C2E6DA6,FALSE,negated s value
9,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,0000000000000000000000000000000000000000000000000000000000000000123DDA8328AF9C23A94C1FEECFD123BA4FB73476F0D594DCB65C6425BD186051,FALSE,sG - eP is infinite. Test fails in single verification if has_even_y(inf) is defined as true and x(inf) as 0
10,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,00000000000000000000000000000000000000000000000000000000000000017615FBAF5AE28864013C099742DEADB4DBA87F11AC6754F93780D5A1837CF197,FALSE,sG - eP is infinite. Test fails in single verification if has_even_y(inf) is defined as true and x(inf) as 1
11,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,4A298DACAE57395A15D0795DDBFD1DCB564DA82B0F269BC70A74F8220429BA1D69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,sig[0:32] is not an X coordinate on the curve
12,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,sig[0:32] is equal to field size
13,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141,FALSE,sig[32:64] is equal to curve order
14,,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,public key is not a valid X coordinate because it exceeds the field size
)csv";

// The first signature of the pre-2020 draft (R with square y), whose vectors
// share the inputs but not the signatures.
constexpr std::string_view kDraftRow0Sig =
    "067E337AD551B2276EC705E43F0920926A9CE08AC68159F9D258C9BBA412781C9F059FCDF4824F13B3D7C1305316F956704BB3FEA2C26142E18ACD90A90C947E";

// Holds every CSV cell as raw text; only the verification column is converted, with "TRUE" meaning
// valid and anything else invalid.
struct Bip340Row {
  std::string index, secret, pub, aux, msg, sig;
  bool valid = false;
  std::string comment;
};

// Skips the header line, strips a trailing CR so CRLF files parse, and skips blank lines.
std::vector<Bip340Row> parseBip340(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  std::vector<Bip340Row> rows;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    // getline with a delimiter drops a trailing empty cell: "0,k,p,a,m,s,TRUE," yields 7 cells.
    // Adding "" restores the empty comment, giving 8.
    if (line.back() == ',') f.push_back("");
    // Empty cells inside the line, such as the missing secret key and aux_rand of
    // verification-only rows, are kept as empty strings, so such rows still reach 7 fields.
    if (f.size() < 7) throw std::runtime_error("bad bip340 row: " + line);
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6] == "TRUE", f.size() > 7 ? f[7] : ""});
  }
  return rows;
}

// Signs every row with a secret key (with its aux_rand) and verifies every row.
void checkBip340(const std::vector<Bip340Row>& rows) {
  // The embedded set has 15 rows, indexes 0 to 14.
  ASSERT_GE(rows.size(), 15u);
  int signedRows = 0, invalidRows = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE("row " + r.index + " " + r.comment);
    auto pub = hex(r.pub), msg = hex(r.msg), sig = hex(r.sig);
    // Only rows with a secret key are signed; the rest are verification-only.
    if (!r.secret.empty()) {
      auto key = PrivateKey::FromBytes(hex(r.secret));
      ASSERT_TRUE(key.has_value());
      auto aux = hex(r.aux);
      // SignDigest receives only a pointer to aux, so its length is checked here to be exactly 32
      // bytes.
      ASSERT_EQ(aux.size(), 32u);
      auto got = SignDigest(*key, msg, aux.data());
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Both sides pass through hexOf, so the upper-case hex of the CSV compares equal to the
      // encoder's output.
      EXPECT_EQ(hexOf(*got), hexOf(sig));
      signedRows++;
    }
    // Every row is verified, including the signed ones, against its expected result.
    EXPECT_EQ(VerifyDigest(pub, msg, sig), r.valid);
    if (!r.valid) invalidRows++;
  }
  // The embedded set has four keyed rows and ten rows marked FALSE; these floors catch a parser
  // that silently drops rows.
  EXPECT_GE(signedRows, 4);
  EXPECT_GE(invalidRows, 9);
}

TEST(Bip340, OfficialVectors) { checkBip340(parseBip340(kBip340Vectors)); }

TEST(Bip340, SharedVectorFile) {
  // This file may hold the final vectors or the draft ones, which share inputs but not signatures.
  auto rows = parseBip340(testdata::readText("vectors/bip340.csv"));
  ASSERT_GE(rows.size(), 15u);
  // The first row's signature tells the two apart: anything other than the draft's signature gets
  // the full check.
  if (rows[0].sig != kDraftRow0Sig) {
    checkBip340(rows);
    return;
  }
  // The draft file shares the final inputs but not the signatures: check what both
  // agree on. Every secret key gives the listed x-only key, and every row that must
  // fail verification still fails.
  int keys = 0, rejected = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE("row " + r.index + " " + r.comment);
    if (!r.secret.empty()) {
      auto key = PrivateKey::FromBytes(hex(r.secret));
      ASSERT_TRUE(key.has_value());
      auto pub = PublicBytes(*key);
      // Skipping PublicBytes' first byte leaves the bytes compared with the 32-byte x-only key of
      // the row.
      EXPECT_EQ(hexOf(base::ByteView(pub).subspan(1)), hexOf(hex(r.pub)));
      keys++;
    }
    if (!r.valid) {
      // Rows that must fail are checked whichever version the file is.
      EXPECT_FALSE(VerifyDigest(hex(r.pub), hex(r.msg), hex(r.sig)));
      rejected++;
    }
  }
  EXPECT_GE(keys, 4);
  EXPECT_GE(rejected, 9);
}

TEST(Bip340, NullAuxMeansZeroAux) {
  auto p = testdata::readJson("interop/primitives.json");
  ASSERT_FALSE(p["schnorr"].empty());
  for (const auto& c : p["schnorr"]) {
    SCOPED_TRACE(c["description"].get<std::string>());
    // The fixture must use 32 zero bytes of aux_rand (64 hex zeros); otherwise the signature below
    // could not match a call made without aux.
    ASSERT_EQ(c["aux_rand_hex"], std::string(64, '0'));
    auto key = PrivateKey::FromBytes(hex(c["priv_hex"]));
    ASSERT_TRUE(key.has_value());
    // Called without the aux argument; matching the fixture's signature shows that omitting aux
    // gives the same result as all-zero aux.
    auto sig = SignDigest(*key, hex(c["digest_hex"]));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hexOf(*sig), c["sig_hex"].get<std::string>());
  }
}

TEST(Bip340, MalformedInputs) {
  // Row 0 has a secret key, so it serves both for verification and for signing.
  const auto r = parseBip340(kBip340Vectors).at(0);
  auto pub = hex(r.pub), msg = hex(r.msg), sig = hex(r.sig);
  // Establishes that the unmodified inputs verify, so every failure below comes from the
  // shortening alone.
  ASSERT_TRUE(VerifyDigest(pub, msg, sig));
  // Takes its argument by value, so each call drops the last byte from a copy and the originals
  // stay intact for the next check.
  auto shortOf = [](base::Bytes b) { b.pop_back(); return b; };
  EXPECT_FALSE(VerifyDigest(shortOf(pub), msg, sig));
  EXPECT_FALSE(VerifyDigest(pub, shortOf(msg), sig));
  EXPECT_FALSE(VerifyDigest(pub, msg, shortOf(sig)));
  // All three inputs empty must be rejected.
  EXPECT_FALSE(VerifyDigest({}, {}, {}));
  auto key = PrivateKey::FromBytes(hex(r.secret));
  ASSERT_TRUE(key.has_value());
  // Signing also rejects a digest one byte short of 32.
  EXPECT_FALSE(SignDigest(*key, shortOf(msg)).has_value());
}

}  // namespace
}  // namespace cx1::crypto
