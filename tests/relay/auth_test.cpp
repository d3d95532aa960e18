// Login, bearer tokens, profiles, the request log, and requests the relay must
// refuse without falling over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/relay/harness.h"

namespace relaytest {
namespace {

using RelayAuth = RelayTest;

// Sends only the head of a request and returns the status of the answer (-1 for
// none). The connection stays open for writing: httplib does not answer a peer
// that has shut down its sending side.
int statusForHead(int port, const std::string& head) {
  // The socket is built directly, not through Api, so the test controls every header byte and can
  // send a head that promises a body it never sends.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // On a short write the status is reported as -1, so the caller's comparison fails visibly.
  if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return -1;
  std::string answer;
  char buf[4096];
  // Reading stops once the first CRLF arrives; only the status line is needed.
  while (answer.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // only guards against a hang
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // "HTTP/1.1 " is 9 characters, so the code sits at offsets 9 to 11; for example "HTTP/1.1 411
  // Length Required" gives 411. The size check keeps a truncated line away from stoi.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// Each vector's body is posted unchanged. A returned token must be 64 hex digits, that is 32
// bytes, and must then work on a protected endpoint.
TEST_F(RelayAuth, AcceptsTheInteropLoginBodies) {
  // Bodies written by an independent implementation: the relay checks the same
  // challenge, digest and signature the client makes.
  for (const auto& v : testdata::manifest()["login"]) {
    Api api(port());
    Reply r = api.post("/v1/auth", v["body"].get<std::string>());
    // The vector's account name is printed only to identify which vector failed.
    ASSERT_EQ(r.status, 200) << v["account"] << ": " << r.body;
    std::string token = r.json()["token"].get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(base::hexDecode(token).has_value());
    api.token = token;
    EXPECT_EQ(api.get("/v1/balance").status, 200);
  }
}

// Two logins of the same account get different tokens, and both stay valid at the same time; a
// second login does not cancel the first. bob's fixture balance is 100000 msat, which is 100 sats.
TEST_F(RelayAuth, EveryLoginGetsItsOwnWorkingToken) {
  Api a = login(port(), "alice", alice);
  Api b = login(port(), "alice", alice);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.balanceMsat(), 0);
  EXPECT_EQ(b.balanceMsat(), 0);
  Api bobApi = login(port(), "bob", bob);
  EXPECT_EQ(bobApi.balanceMsat(), 100000);
}

TEST_F(RelayAuth, ForgedLoginsAreRefused) {
  std::string good = loginBody("alice", alice, pubHex(alice));
  // rfind finds the closing quote of the last string in the body, and the character before it is
  // the signature's last digit. This relies on sig being the last field that loginBody writes. A
  // '0' becomes '1' and any other digit becomes '0', so the digit always changes and stays hex.
  auto flipLastSigDigit = [](std::string body) {
    auto pos = body.rfind('"') - 1;
    body[pos] = body[pos] == '0' ? '1' : '0';
    return body;
  };
  // The cases cover an unknown account, a key other than the account's, a signature by the wrong
  // key, and a valid signature replayed with another account's name and key. They also cover a
  // malformed key, a signature one byte short (126 hex digits instead of 128), a signature of 128
  // non-hex characters and an invalid name. Every case must get 401, and the reply must never
  // contain "token".
  struct Case {
    std::string what, body;
  } cases[] = {
      {"signature with one bit changed", flipLastSigDigit(good)},
      {"unknown account", loginBody("mallory", carol, pubHex(carol))},
      {"bob's key signing for alice, with bob's key", loginBody("alice", bob, pubHex(bob))},
      {"bob's key signing for alice, with alice's key", loginBody("alice", bob, pubHex(alice))},
      {"alice's signature for bob's account", loginBody("bob", alice, pubHex(bob))},
      {"alice's signature replayed for bob",
       [&] {
         auto j = nlohmann::json::parse(good);
         j["address"] = "bob";
         j["pubkey_hex"] = pubHex(bob);
         return j.dump();
       }()},
      {"x-only public key", loginBody("alice", alice, pubHex(alice).substr(2))},
      {"short signature",
       [&] {
         auto j = nlohmann::json::parse(good);
         j["sig"] = j["sig"].get<std::string>().substr(0, 126);
         return j.dump();
       }()},
      {"signature not hex",
       [&] {
         auto j = nlohmann::json::parse(good);
         j["sig"] = std::string(128, 'z');
         return j.dump();
       }()},
      {"address not a valid name", loginBody("Alice", alice, pubHex(alice))},
  };
  for (const auto& c : cases) {
    Api api(port());
    Reply r = api.post("/v1/auth", c.body);
    EXPECT_EQ(r.status, 401) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("token"), std::string::npos) << c.what;
  }
  EXPECT_EQ(Api(port()).post("/v1/auth", good).status, 200);  // the untouched body works
}

TEST_F(RelayAuth, EndpointsNeedAValidBearerToken) {
  Api real = login(port(), "alice", alice);
  const std::string paths[] = {"/v1/inbox?after=0&limit=10", "/v1/state", "/v1/balance", "/v1/profile/bob",
                               "/v1/drive/usage", "/v1/statement?fmt=json",
                               "/v1/blob/" + std::string(64, 'a')};
  // The bad tokens are: empty, all zeros, the real token with a digit appended, and the real token
  // with its first digit removed. Each must be refused on every GET path and on each writing
  // method below.
  for (const std::string& token : {std::string(""), std::string(64, '0'), real.token + "0", real.token.substr(1)}) {
    Api api(port(), token);
    for (const auto& p : paths) EXPECT_EQ(api.get(p).status, 401) << p << " token=" << token;
    EXPECT_EQ(api.post("/v1/send?to=alice", makeEnvelope(alice, cx1::crypto::PublicBytes(alice)),
                       "application/octet-stream")
                  .status,
              401);
    EXPECT_EQ(api.post("/v1/blob", "data", "application/octet-stream").status, 401);
    EXPECT_EQ(api.put("/v1/state", R"({"expect_version":0,"state_b64":""})").status, 401);
    EXPECT_EQ(api.del("/v1/blob", R"({"sha":")" + std::string(64, 'a') + R"("})").status, 401);
    EXPECT_EQ(api.post("/v1/drive/buy", R"({"tier":0})").status, 401);
  }
  // Other schemes and a bare token are not a bearer token either.
  for (const std::string& header : std::vector<std::string>{"Basic " + real.token, real.token, "Bearer"}) {
    // raw() is used so the Authorization header can be set by hand. The Basic scheme, a bare token
    // and "Bearer" with no token are all refused.
    auto r = real.raw().Get("/v1/balance", {{"Authorization", header}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << header;
  }
  auto lower = real.raw().Get("/v1/balance", {{"Authorization", "bearer " + real.token}});
  ASSERT_TRUE(lower);
  // The scheme name is matched without regard to case: "bearer" works like "Bearer".
  EXPECT_EQ(lower->status, 200);
}

class RelayShortTokens : public RelayTest {
  // The relay under test is started with a token lifetime of 1.
  std::vector<std::string> serveArgs() const override { return {"--token-ttl", "1"}; }
};

TEST_F(RelayShortTokens, TokensExpire) {
  Api api = login(port(), "alice", alice);
  EXPECT_EQ(api.get("/v1/balance").status, 200);
  // The 2.5 s wait exceeds the one-second lifetime with margin, so the check does not race the
  // expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Reply r = api.get("/v1/balance");
  EXPECT_EQ(r.status, 401) << r.body;
  // A new login gives a fresh token that works again.
  EXPECT_EQ(login(port(), "alice", alice).get("/v1/balance").status, 200);
}

TEST_F(RelayAuth, TokensDoNotSurviveARestart) {
  Api api = login(port(), "alice", alice);
  ASSERT_EQ(relay->Stop(), 0);
  // The new process opens the same database. The old token fails there, so tokens are not kept in
  // the database.
  relay = std::make_unique<RelayProcess>(db);
  Api again(port(), api.token);
  EXPECT_EQ(again.get("/v1/balance").status, 401);
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: passing a negative char to std::toupper is undefined
  // behaviour.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(RelayAuth, Profiles) {
  Api api = login(port(), "bob", bob);
  // carol gets a dotted name and a non-default postage of 7, so the profile shows the account's
  // own postage rather than the default of 10.
  addAccount("dear.carol", carol, {"--postage-sats", "7"});
  struct Case {
    std::string path;
    int status;
    std::string pubkey;
    std::int64_t postage;
  } cases[] = {
      {"/v1/profile/alice", 200, pubHex(alice), 10},
      {"/v1/profile/al%69ce", 200, pubHex(alice), 10},  // percent-decoded
      {"/v1/profile/dear.carol", 200, pubHex(carol), 7},
      {"/v1/profile/nobody", 404, "", 0},
      {"/v1/profile/Alice", 404, "", 0},
      {"/v1/profile/alice%2Fx", 404, "", 0},
      {"/v1/profile/alice%00", 404, "", 0},
      // The start of a public key, at least 12 hex digits, in either case.
      {"/v1/profile/" + pubHex(alice).substr(0, 12), 200, pubHex(alice), 10},
      {"/v1/profile/" + upper(pubHex(carol).substr(0, 20)), 200, pubHex(carol), 7},
      {"/v1/profile/" + pubHex(alice), 200, pubHex(alice), 10},
      {"/v1/profile/" + pubHex(alice).substr(0, 11), 404, "", 0},
      {"/v1/profile/" + pubHex(alice) + "0", 404, "", 0},
  };
  for (const auto& c : cases) {
    Reply r = api.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status != 200) continue;
    auto j = r.json();
    EXPECT_EQ(j["pubkey"], c.pubkey) << c.path;
    EXPECT_EQ(j["postage_sats"], c.postage) << c.path;
  }
}

TEST_F(RelayAuth, GarbageRequestsGet4xxAndTheRelayKeepsServing) {
  Api api = login(port(), "bob", bob);
  const std::string bigNumber = "123456789012345678901234567890";
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/v1/auth", "not json", 400},
      {"POST", "/v1/auth", "[1,2,3]", 400},
      {"POST", "/v1/auth", R"({"address":1,"pubkey_hex":2,"sig":3})", 400},
      {"POST", "/v1/auth", R"({"address":"alice"})", 400},
      {"POST", "/v1/auth", "", 400},
      {"PUT", "/v1/state", "{", 400},
      {"PUT", "/v1/state", R"({"expect_version":"0","state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":0.5,"state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":true,"state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":)" + bigNumber + R"(,"state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":1e400,"state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":18446744073709551615,"state_b64":""})", 400},
      {"PUT", "/v1/state", R"({"expect_version":0,"state_b64":5})", 400},
      {"PUT", "/v1/state", R"({"expect_version":0,"state_b64":"!!!!"})", 400},
      {"PUT", "/v1/state", R"({"expect_version":0,"state_b64":"abc"})", 400},
      {"PUT", "/v1/state", R"({"expect_version":0})", 400},
      {"POST", "/v1/drive/buy", R"({"tier":"0"})", 400},
      {"POST", "/v1/drive/buy", R"({"tier":1.5})", 400},
      {"POST", "/v1/drive/buy", R"({"tier":-1})", 400},
      {"POST", "/v1/drive/buy", R"({"tier":2})", 400},
      {"POST", "/v1/drive/buy", R"({"tier":)" + bigNumber + "}", 400},
      {"POST", "/v1/drive/buy", R"({"tier":18446744073709551616})", 400},
      {"POST", "/v1/drive/buy", R"({})", 400},
      {"POST", "/v1/drive/buy", R"(null)", 400},
      {"DELETE", "/v1/blob", R"({"sha":5})", 400},
      {"DELETE", "/v1/blob", R"({"sha":"zz"})", 400},
      {"DELETE", "/v1/blob", R"({"sha":")" + std::string(64, 'A') + R"("})", 400},
      {"DELETE", "/v1/blob", "garbage", 400},
      {"GET", "/v1/inbox", "", 400},
      {"GET", "/v1/inbox?after=0", "", 400},
      {"GET", "/v1/inbox?limit=5", "", 400},
      {"GET", "/v1/inbox?after=abc&limit=5", "", 400},
      {"GET", "/v1/inbox?after=-1&limit=5", "", 400},
      {"GET", "/v1/inbox?after=0&limit=0", "", 400},
      {"GET", "/v1/inbox?after=0&limit=-5", "", 400},
      {"GET", "/v1/inbox?after=" + bigNumber + "&limit=5", "", 400},
      {"GET", "/v1/inbox?after=0&limit=%zz", "", 400},
      {"GET", "/v1/statement", "", 400},
      {"GET", "/v1/statement?fmt=xml", "", 400},
      {"GET", "/v1/nothing-here", "", 404},
      {"GET", "/v2/balance", "", 404},
      {"POST", "/v1/balance", "{}", 404},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET"    ? api.get(c.path)
              : c.method == "PUT"  ? api.put(c.path, c.body)
              : c.method == "POST" ? api.post(c.path, c.body)
                                   : api.del(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_FALSE(r.body.empty()) << c.method << " " << c.path << " " << c.body;
  }

  // Bodies past the 8 MiB cap are refused. A chunked body (which would slip past
  // httplib's cap), a compressed one and a multipart one are refused from their
  // headers alone, before any of the body is read.
  EXPECT_EQ(api.put("/v1/state", std::string((8 << 20) + 1, 'x')).status, 413);
  const std::string auth = "Authorization: Bearer " + api.token + "\r\n";
  // A chunked body with no length gets 411 Length Required as soon as the head arrives.
  EXPECT_EQ(statusForHead(port(), "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth +
                                      "Transfer-Encoding: chunked\r\n\r\n"),
            411);
  EXPECT_EQ(statusForHead(port(), "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth +
                                      "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"),
            415);
  EXPECT_EQ(statusForHead(port(), "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth +
                                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 90\r\n\r\n"),
            415);
  // A head-only upload that had been accepted would have stored an empty body, and that blob has
  // this digest; none of the requests above created it.
  EXPECT_EQ(api.get("/v1/blob/" + sha256Hex("")).status, 404) << "an empty blob was stored";

  // Nothing of the above changed the account, and the relay still answers.
  EXPECT_EQ(api.balanceMsat(), 100000);
  auto state = api.get("/v1/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["version"], 0);
  auto usage = api.get("/v1/drive/usage").json();
  EXPECT_EQ(usage["quota_bytes"], 100 << 20);
}

TEST_F(RelayAuth, LogsOneLinePerRequestAndNoSecrets) {
  Api api = login(port(), "alice", alice);
  ASSERT_EQ(api.get("/v1/balance").status, 200);
  ASSERT_EQ(api.get("/v1/profile/nobody").status, 404);
  // The query string on the inbox request is what the log must leave out.
  ASSERT_EQ(api.get("/v1/inbox?after=0&limit=5").status, 200);
  // The relay is stopped before its log is read, so every request line has been written.
  ASSERT_EQ(relay->Stop(), 0);
  std::string log = relay->log();

  EXPECT_EQ(log.find(api.token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(log.find("Bearer"), std::string::npos);
  EXPECT_EQ(log.find("after=0"), std::string::npos) << "the query reached the log";
  // Captures method, path and status from each request line. The path must end at the first space,
  // so it holds no query. Lines that do not match, such as start and stop messages, are skipped.
  const std::regex line(R"(tovra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S+) (\S+) (\d{3}) \S+)");
  std::vector<std::string> requests;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) requests.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  std::vector<std::string> want = {"POST /v1/auth 200", "GET /v1/balance 200", "GET /v1/profile/nobody 404",
                                   "GET /v1/inbox 200"};
  // Exactly one line per request in order, including the login and the 404, and nothing logged
  // twice.
  EXPECT_EQ(requests, want) << log;
}

}  // namespace
}  // namespace relaytest
