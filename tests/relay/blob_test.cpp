// Blobs, the drive quota and its purchase, and the statement in both formats.
#include <sys/stat.h>

#include <filesystem>

#include "relay/statement.h"
#include "tests/relay/harness.h"

namespace relaytest {
namespace {

// Type used for uploads; downloads must come back with the same type.
const std::string kOctets = "application/octet-stream";

class RelayBlob : public RelayTest {
 protected:
  // The blob limit is lowered to 4096 bytes so the size edge can be tested with small bodies.
  std::vector<std::string> serveArgs() const override { return {"--max-blob", "4096"}; }
  // Blobs are stored under the database path plus ".blobs", one file per lowercase hex digest.
  std::string blobFile(const std::string& sha) const { return db + ".blobs/" + sha; }
};

// Throws instead of asserting, so it can be used inside EXPECT expressions. Returns the digest the
// relay reports.
std::string uploaded(Api& api, const std::string& data, const std::string& query = "") {
  Reply r = api.post("/v1/blob" + query, data, kOctets);
  if (r.status != 200) throw std::runtime_error("upload: " + std::to_string(r.status) + " " + r.body);
  return r.json()["sha256_hex"].get<std::string>();
}

TEST_F(RelayBlob, UploadAndFetch) {
  Api aliceApi = login(port(), "alice", alice);
  Api bobApi = login(port(), "bob", bob);
  // The length of 29 is given so the embedded NUL is kept: 11 bytes before it, 1 for the NUL and
  // 17 after it. Built from the literal alone, the string would stop at the NUL.
  const std::string data("attachment \0 with a zero byte", 29);
  Reply up = aliceApi.post("/v1/blob", data, kOctets);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string sha = up.json()["sha256_hex"].get<std::string>();
  EXPECT_EQ(sha, sha256Hex(data));

  // Any account can fetch it by digest (the recipient of a mail fetches its attachments).
  for (Api* api : {&aliceApi, &bobApi}) {
    Reply got = api->get("/v1/blob/" + sha);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, data);
    EXPECT_EQ(got.contentType, kOctets);
  }
  // Stored under its digest, with no temporary files left behind.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(db + ".blobs"))
    files.push_back(e.path().filename().string());
  // Exactly one entry, named by the digest; no partial or temporary file remains after the upload.
  EXPECT_EQ(files, std::vector<std::string>{sha});

  // The same bytes again give the same digest; the empty blob is a blob too.
  EXPECT_EQ(uploaded(bobApi, data), sha);
  EXPECT_EQ(uploaded(bobApi, ""), sha256Hex(""));
  EXPECT_EQ(bobApi.get("/v1/blob/" + sha256Hex("")).body, "");

  // The size limit is inclusive.
  EXPECT_EQ(aliceApi.post("/v1/blob", std::string(4096, 'x'), kOctets).status, 200);
  Reply big = aliceApi.post("/v1/blob", std::string(4097, 'x'), kOctets);
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_FALSE(std::filesystem::exists(blobFile(sha256Hex(std::string(4097, 'x')))));
}

TEST_F(RelayBlob, FetchRefusals) {
  Api api = login(port(), "alice", alice);
  const std::string known = uploaded(api, "known");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/v1/blob/" + sha256Hex("never uploaded"), 404},
      {"/v1/blob/" + std::string(64, '0'), 404},
      {"/v1/blob/" + known.substr(1), 400},
      {"/v1/blob/" + known + "0", 400},
      {"/v1/blob/" + base::hexEncode(base::toBytes("ABCDEF")), 400},
      {"/v1/blob/" + std::string(64, 'A'), 400},
      {"/v1/blob/" + std::string(63, 'a') + "g", 400},
      {"/v1/blob/..%2F..%2Frelay.db", 400},
      {"/v1/blob/..%2F" + known, 400},
      {"/v1/blob/%2E%2E", 400},
  };
  for (const auto& c : cases) {
    Reply r = api.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_NE(r.body, "known") << c.path;
  }
  // An empty kind, an unknown kind, uppercase or a NUL suffix is refused. Plain uploads leave out
  // kind, and "drive" is accepted elsewhere.
  for (const char* kind : {"?kind=", "?kind=mail", "?kind=DRIVE", "?kind=drive%00"})
    EXPECT_EQ(api.post(std::string("/v1/blob") + kind, "x", kOctets).status, 400) << kind;
}

TEST_F(RelayBlob, DriveQuotaPurchaseAndRelease) {
  // carol starts with a 3000-byte drive and 500 sats. Two 2000-byte blobs cannot both fit, and the
  // 1000-sat tier is out of reach until a top-up.
  addAccount("carol", carol, {"--drive-quota", "3000", "--balance-sats", "500"});
  Api api = login(port(), "carol", carol);
  auto usage = [&] { return api.get("/v1/drive/usage").json(); };

  auto u = usage();
  EXPECT_EQ(u["enabled"], true);
  EXPECT_EQ(u["used_bytes"], 0);
  EXPECT_EQ(u["quota_bytes"], 3000);
  ASSERT_EQ(u["tiers"].size(), 2u);
  EXPECT_EQ(u["tiers"][0], (nlohmann::json{{"gb", 1}, {"sats", 1000}}));
  EXPECT_EQ(u["tiers"][1], (nlohmann::json{{"gb", 10}, {"sats", 8000}}));

  const std::string a(2000, 'a'), b(2000, 'b');
  const std::string shaA = uploaded(api, a, "?kind=drive");
  EXPECT_EQ(usage()["used_bytes"], 2000);
  // A second drive upload of the same bytes by the same account counts once.
  EXPECT_EQ(uploaded(api, a, "?kind=drive"), shaA);  // held already: not counted twice
  EXPECT_EQ(usage()["used_bytes"], 2000);

  // 2000 + 2000 = 4000 exceeds 3000, so the upload is refused with a quota error. The blob is not
  // stored, so a fetch of it returns 404.
  Reply over = api.post("/v1/blob?kind=drive", b, kOctets);
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_NE(over.body.find("quota"), std::string::npos);
  EXPECT_EQ(usage()["used_bytes"], 2000);
  EXPECT_EQ(api.get("/v1/blob/" + sha256Hex(b)).status, 404);
  EXPECT_EQ(uploaded(api, b), sha256Hex(b)) << "plain uploads do not count against the drive";
  EXPECT_EQ(usage()["used_bytes"], 2000);

  // Buying: too poor first; nothing changes.
  Reply poor = api.post("/v1/drive/buy", R"({"tier":0})");
  EXPECT_EQ(poor.status, 402) << poor.body;
  EXPECT_EQ(usage()["quota_bytes"], 3000);
  EXPECT_EQ(api.balanceMsat(), 500000);

  // 500 + 600 = 1100 sats, so the 1000-sat tier now fits. It leaves 100 sats, or 100000 msat.
  ASSERT_EQ(relayCmd({"account", "topup", "carol", "600", "--db", db}).status, 0);
  Reply bought = api.post("/v1/drive/buy", R"({"tier":0})");
  ASSERT_EQ(bought.status, 200) << bought.body;
  EXPECT_EQ(bought.json(), nlohmann::json::object());
  // Tier 0 adds 1 GB, that is 1 << 30 bytes, to the existing 3000.
  EXPECT_EQ(usage()["quota_bytes"], 3000 + (std::int64_t{1} << 30));
  EXPECT_EQ(api.balanceMsat(), 100000);
  auto rows = api.get("/v1/statement?fmt=json").json()["zeilen"];
  ASSERT_EQ(rows.size(), 3u);  // initial balance, top-up, purchase
  EXPECT_EQ(rows[2]["art"], "drive");  // a purchase of its own kind, not postage
  EXPECT_EQ(rows[2]["msat"], -1000000);
  EXPECT_EQ(rows[2]["referenz"], "drive tier 1 GB");

  const std::string shaB = uploaded(api, b, "?kind=drive");
  EXPECT_EQ(usage()["used_bytes"], 4000);

  // Releasing: usage drops, a second release finds nothing, and the file goes
  // once no drive record and no plain upload needs it.
  EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + shaA + R"("})").status, 200);
  EXPECT_EQ(usage()["used_bytes"], 2000);
  EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + shaA + R"("})").status, 404);
  EXPECT_EQ(api.get("/v1/blob/" + shaA).status, 404);
  EXPECT_FALSE(std::filesystem::exists(blobFile(shaA)));

  // b was also uploaded as a plain blob (a mail attachment): that copy stays.
  EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + shaB + R"("})").status, 200);
  EXPECT_EQ(usage()["used_bytes"], 0);
  EXPECT_EQ(api.get("/v1/blob/" + shaB).body, b);

  // A blob the account never held in its drive cannot be released by it.
  EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + shaB + R"("})").status, 404);
  EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + sha256Hex("nothing") + R"("})").status, 404);
}

// Each account holds its own drive record for the same digest. The file stays until the last
// record is released, and usage counts it for every holder: bob still sees 20 bytes after alice
// releases.
TEST_F(RelayBlob, DriveBlobsSharedByTwoAccounts) {
  Api aliceApi = login(port(), "alice", alice);
  Api bobApi = login(port(), "bob", bob);
  const std::string data = "same encrypted chunk";
  const std::string sha = uploaded(aliceApi, data, "?kind=drive");
  EXPECT_EQ(uploaded(bobApi, data, "?kind=drive"), sha);

  EXPECT_EQ(aliceApi.del("/v1/blob", R"({"sha":")" + sha + R"("})").status, 200);
  EXPECT_EQ(aliceApi.get("/v1/drive/usage").json()["used_bytes"], 0);
  EXPECT_EQ(bobApi.get("/v1/drive/usage").json()["used_bytes"], data.size());
  EXPECT_EQ(bobApi.get("/v1/blob/" + sha).body, data) << "bob still holds it";

  EXPECT_EQ(bobApi.del("/v1/blob", R"({"sha":")" + sha + R"("})").status, 200);
  EXPECT_EQ(bobApi.get("/v1/blob/" + sha).status, 404);
  EXPECT_FALSE(std::filesystem::exists(blobFile(sha)));
  // Uploading it again brings it back.
  EXPECT_EQ(uploaded(aliceApi, data, "?kind=drive"), sha);
  EXPECT_EQ(bobApi.get("/v1/blob/" + sha).body, data);
}

// A minimal RFC 4180 reader for the relay's CSV: fields, quoted fields with doubled
// quotes, CRLF row ends.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starts with one open row. A CRLF closes the current row and opens the next, so a trailing CRLF
  // leaves an empty row that the final check drops.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, wasQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote is a literal quote; for example "a,""b""" reads as a,"b".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      wasQuoted = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty() && field.empty()) rows.pop_back();
  return rows;
}

TEST_F(RelayBlob, StatementJsonAndCsvAgree) {
  Api bobApi = login(port(), "bob", bob);
  // bob mails alice with the fixture envelope and pays alice's postage of 10 sats, which appears
  // as the fee row of -10000 msat.
  ASSERT_EQ(bobApi.post("/v1/send?to=alice", interopEnvelope("01_plain"), kOctets).status, 202);
  ASSERT_EQ(relayCmd({"account", "topup", "bob", "2000", "--db", db}).status, 0);
  ASSERT_EQ(bobApi.post("/v1/drive/buy", R"({"tier":0})").status, 200);

  Reply j = bobApi.get("/v1/statement?fmt=json");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.contentType, "application/json");
  auto rows = j.json()["zeilen"];
  ASSERT_EQ(rows.size(), 4u);
  // In order: bob's opening 100 sats, the postage fee, the 2000-sat top-up and the 1000-sat drive
  // purchase. Amounts are signed msat.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"topup", 100000}, {"fee", -10000}, {"topup", 2000000}, {"drive", -1000000}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r["art"], want[i].first) << i;
    EXPECT_EQ(r["msat"], want[i].second) << i;
    // sat is msat divided by 1000; every amount here is a whole number of sats.
    EXPECT_EQ(r["sat"], want[i].second / 1000) << i;
    EXPECT_EQ(r["waehrung"], "sat");
    EXPECT_TRUE(r["eur"].is_null());
    // zeit must be exactly the relay's own formatting of ts.
    EXPECT_EQ(r["zeit"], ::relay::FormatZeit(r["ts"].get<std::int64_t>()));
    if (i > 0) {
      // Row ids strictly increase, which fixes the order of the rows.
      EXPECT_GT(r["id"].get<std::int64_t>(), rows[i - 1]["id"].get<std::int64_t>());
    }
  }

  Reply c = bobApi.get("/v1/statement?fmt=csv");
  ASSERT_EQ(c.status, 200);
  // starts_with allows a charset parameter after the media type.
  EXPECT_TRUE(c.contentType.starts_with("text/csv")) << c.contentType;
  auto csv = parseCsv(c.body);
  // The CSV holds one header row plus one row per JSON row.
  ASSERT_EQ(csv.size(), rows.size() + 1) << c.body;
  EXPECT_EQ(csv[0], (std::vector<std::string>{"id", "ts", "zeit", "art", "waehrung", "msat", "sat", "referenz", "eur"}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Each CSV row must carry the same values as its JSON row, in header order. The empty last
    // field stands for the null eur.
    std::vector<std::string> expect = {std::to_string(r["id"].get<std::int64_t>()),
                                       std::to_string(r["ts"].get<std::int64_t>()),
                                       r["zeit"],
                                       r["art"],
                                       "sat",
                                       std::to_string(r["msat"].get<std::int64_t>()),
                                       std::to_string(r["sat"].get<std::int64_t>()),
                                       r["referenz"],
                                       ""};
    EXPECT_EQ(csv[i + 1], expect) << i;
  }
  // The postage reference holds a comma, so the CSV has to quote it.
  EXPECT_NE(c.body.find("\"an alice, Nachricht "), std::string::npos) << c.body;
}

}  // namespace
}  // namespace relaytest
