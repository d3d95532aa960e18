// The relay client's transport: login and retry, status errors, time-outs and
// cancellation, response caps, proxies and connection reuse.
#include "core/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "core/login.h"
#include "cx1/crypto.h"
#include "tests/core/relay_fakes.h"

namespace {

using fakes::bg;
using fakes::errorText;
using fakes::Reply;
using fakes::Seen;
using namespace std::chrono_literals;

std::string loginBodyOfAlice() {
  // Takes alice's expected login body from the shared test vectors. If the vector is missing, it
  // throws instead of comparing against nothing.
  for (const auto& v : testdata::manifest()["login"])
    if (v["account"] == "alice") return v["body"];
  throw std::runtime_error("no login vector for alice");
}

// A relay that hands out `token` at login and serves `ok` to requests that carry it.
fakes::ScriptedServer::Script relayWithToken(std::string token, Reply ok) {
  // The token and reply are captured by value because the script outlives this call. Every request
  // except /v1/auth that lacks the right bearer token gets a 401.
  return [token, ok](const Seen& s) {
    if (s.target == "/v1/auth") return Reply{200, R"({"token":")" + token + R"(","expires":99})"};
    if (s.header("Authorization") == "Bearer " + token) return ok;
    return Reply{401, "login first"};
  };
}

TEST(Login, FirstCallHasEmptyTokenThenLogsInOnceAndRepeats) {
  // The client starts without a token, so its first call is refused. It then logs in once and
  // repeats the call, which makes three requests: balance, auth, balance.
  fakes::ScriptedServer srv(relayWithToken("tok-1", Reply{200, R"({"balance_msat":5000})"}));
  auto c = fakes::client(srv.url());

  auto bal = c->Balance(bg());
  ASSERT_TRUE(bal) << bal.error().message();
  EXPECT_EQ(*bal, 5000);
  EXPECT_EQ(c->getToken(), "tok-1");

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/balance");
  ASSERT_TRUE(seen[0].has("Authorization"));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer");  // the server trims the trailing blank

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/auth");
  EXPECT_EQ(seen[1].body, loginBodyOfAlice());
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The login request itself carries no Authorization header.
  EXPECT_FALSE(seen[1].has("Authorization"));

  EXPECT_EQ(seen[2].target, "/v1/balance");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok-1");

  // The token stays: the next call goes straight through.
  ASSERT_TRUE(c->Balance(bg()));
  seen = srv.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok-1");
}

// After the one login and one repeat, a second 401 is final. It is returned as a plain status
// error, with no further login, so there are three requests in all.
TEST(Login, UnauthorizedAgainAfterLoginIsFinal) {
  fakes::ScriptedServer srv([](const Seen& s) {
    return s.target == "/v1/auth" ? Reply{200, R"({"token":"t"})"} : Reply{401, "still no"};
  });
  auto c = fakes::client(srv.url());
  auto r = c->Balance(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET /v1/balance: 401 still no");
  EXPECT_EQ(srv.requests().size(), 3u);
}

// The first Auth stores "old". The second login fails, and the stored token must stay "old". An
// empty token, a missing one, a non-string one or a non-JSON body all give the same text; a
// non-2xx status gives the status and the body.
TEST(Login, FailedLoginKeepsTheOldToken) {
  struct Case {
    Reply login;
    std::string want;
  } cases[] = {
      {{200, R"({"token":""})"}, "auth: no token in response"},
      {{200, R"({"other":"x"})"}, "auth: no token in response"},
      {{200, R"({"token":5})"}, "auth: no token in response"},
      {{200, "token=abc"}, "auth: no token in response"},
      {{403, "denied"}, "auth failed (403): denied"},
      {{500, ""}, "auth failed (500): "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want + " / " + tc.login.body);
    fakes::ScriptedServer srv;
    srv.push({200, R"({"token":"old"})"});
    srv.push(tc.login);
    auto c = fakes::client(srv.url());
    ASSERT_TRUE(c->Auth(bg()));
    auto st = c->Auth(bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.want);
    EXPECT_EQ(c->getToken(), "old");
  }
}

TEST(Login, LoginErrorEndsTheWrappedCallUnchanged) {
  fakes::ScriptedServer srv;
  srv.push({401, "who?"});
  srv.push({403, "denied"});
  auto c = fakes::client(srv.url());
  auto r = c->Balance(bg());
  ASSERT_FALSE(r);
  // The login's own error is returned unchanged, without the balance call's prefix, and the
  // balance request is not sent again: two requests in total.
  EXPECT_EQ(r.error().message(), "auth failed (403): denied");
  EXPECT_EQ(srv.requests().size(), 2u);
}

// A refused login quotes a short excerpt of the answer, never the whole body;
// an answer beyond the 1 MiB read limit is an error of its own.
TEST(Login, RefusalQuotesAShortExcerptAndAnOversizedAnswerFails) {
  fakes::ScriptedServer srv;
  // Three answers are queued. The first is a 1 MiB refusal, within the limit, quoted as 160 bytes
  // plus an ellipsis. The second is a refusal 5000 bytes over the limit. The third is a 200 whose
  // 1 MiB token plus its JSON wrapping also goes past 1048576 bytes. Neither oversized answer may
  // set a token.
  srv.push({500, std::string(1 << 20, 'z')});
  srv.push({500, std::string((1 << 20) + 5000, 'z')});
  srv.push({200, R"({"token":")" + std::string(1 << 20, 't') + R"("})"});
  auto c = fakes::client(srv.url());
  auto st = c->Auth(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "auth failed (500): " + std::string(160, 'z') + "\u2026");
  for (int i = 0; i < 2; i++) {
    st = c->Auth(bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), core::ErrBodyTooLarge)) << st.error().message().substr(0, 300);
    EXPECT_EQ(st.error().message(),
              "auth: Post \"" + srv.url() + "/v1/auth\": response body too large: more than 1048576 bytes");
  }
  EXPECT_EQ(c->getToken(), "");
}

TEST(StatusError, ShowsMethodPathStatusAndAtMost160BodyBytes) {
  // With 159 'a' before it, é takes bytes 160 and 161. A 160-byte cut would split it, so the
  // excerpt ends after 159 bytes.
  const std::string e9 = "\xC3\xA9";  // é, two bytes
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {{500, std::string(200, 'x')}, "GET /v1/balance: 500 " + std::string(160, 'x') + "\u2026"},
      {{500, std::string(160, 'y')}, "GET /v1/balance: 500 " + std::string(160, 'y')},
      {{404, ""}, "GET /v1/balance: 404 "},
      // A cut inside a character keeps the character out whole.
      {{500, std::string(159, 'a') + e9 + std::string(40, 'b')},
       "GET /v1/balance: 500 " + std::string(159, 'a') + "\u2026"},
      // The relay's text stays on one line: a line break at its end is dropped,
      // any other control character is escaped.
      {{404, "not found\n"}, "GET /v1/balance: 404 not found"},
      {{500, "boom\r\ntovra 2099/01/01 00:00:00 push ok: forged\n"},
       "GET /v1/balance: 500 boom\\r\\ntovra 2099/01/01 00:00:00 push ok: forged"},
      {{500, "\x1b[31mrot\x1b[0m\tund\u2028weiter"}, "GET /v1/balance: 500 \\x1b[31mrot\\x1b[0m\\tund\\u2028weiter"},
      // Redirects are not followed; they are answers like any other.
      {{302, "moved", 0ms, {{"Location", "/v1/elsewhere"}}}, "GET /v1/balance: 302 moved"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    fakes::ScriptedServer srv;
    srv.push(tc.reply);
    auto c = fakes::client(srv.url());
    auto r = c->Balance(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    // Every case, the 302 included, ends after a single request: there is no login and no redirect
    // is followed.
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

// truncate keeps at most n bytes and adds the ellipsis only when something was cut off.
TEST(Truncate, CutsBytesAndMarksTheCut) {
  EXPECT_EQ(core::truncate(base::asBytes("abcdef"), 6), "abcdef");
  EXPECT_EQ(core::truncate(base::asBytes("abcdef"), 4), "abcd\u2026");
  EXPECT_EQ(core::truncate(base::asBytes(""), 0), "");
}

// A blob longer than the 64 MiB read limit is a failed fetch, never its first
// 64 MiB taken for the whole; a body of exactly the limit arrives whole.
TEST(Transport, AnswerBeyond64MiBIsAnError) {
  // The limit is 64 MiB, which is 67108864 bytes, and the body is one byte longer. Its bytes vary
  // by position, so the digest depends on where each byte sits.
  constexpr std::size_t cap = std::size_t{64} << 20;
  std::string big(cap + 1, '\0');
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 % 251);
  fakes::ScriptedServer srv;
  srv.push({200, big});
  auto c = fakes::client(srv.url());
  // Named by the digest of the part that fits, so only the size can fail it.
  const std::string sha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(std::string_view(big).substr(0, cap))));
  auto r = c->Blob(bg(), sha);
  // If the client took the first cap bytes as the blob, the digest would match. Only failing on
  // the size makes this pass.
  ASSERT_FALSE(r) << "a cut body of " << r->size() << " bytes was taken as the blob";
  EXPECT_TRUE(base::is(r.error(), core::ErrBodyTooLarge)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/v1/blob/" + sha +
                                     "\": response body too large: more than 67108864 bytes");
  // Dropping the last byte leaves exactly cap bytes, the same bytes the digest was computed from,
  // so this fetch must succeed.
  big.pop_back();
  srv.push({200, big});
  r = c->Blob(bg(), sha);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), cap);
  EXPECT_TRUE(base::asText(*r) == std::string_view(big));
}

// Surrounding whitespace is trimmed, and a bare host:port or a socks5 or socks5h URL is accepted.
// Every accepted case comes out as socks5h, so the proxy resolves the names. Empty or blank input
// means no proxy. A missing host or port, an unbracketed IPv6 address, a port of 0, a port over
// 65535 or a non-numeric port is refused.
TEST(ParseTorSocks, Table) {
  struct Case {
    std::string in;
    std::string want;  // proxy URL, "" for none
    std::string err;
  } cases[] = {
      {"127.0.0.1:9050", "socks5h://127.0.0.1:9050", ""},
      {"socks5://127.0.0.1:9050", "socks5h://127.0.0.1:9050", ""},
      {"socks5h://127.0.0.1:9050", "socks5h://127.0.0.1:9050", ""},
      {"  localhost:9150\n", "socks5h://localhost:9150", ""},
      {"[::1]:9050", "socks5h://[::1]:9050", ""},
      {"", "", ""},
      {" \t ", "", ""},
      {"127.0.0.1", "", "expected host:port (e.g. 127.0.0.1:9050)"},
      {":9050", "", "expected host:port (e.g. 127.0.0.1:9050)"},
      {"socks5h://:9050", "", "expected host:port (e.g. 127.0.0.1:9050)"},
      {"::1:9050", "", "expected host:port (e.g. 127.0.0.1:9050)"},
      {"127.0.0.1:0", "", "invalid port \"0\""},
      {"127.0.0.1:70000", "", "invalid port \"70000\""},
      {"127.0.0.1:90x", "", "invalid port \"90x\""},
      {"127.0.0.1:", "", "invalid port \"\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::quote(tc.in));
    auto r = core::ParseTorSocks(tc.in);
    if (!tc.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // value_or("") turns "no proxy" into an empty string for the comparison.
    EXPECT_EQ(r->value_or(""), tc.want);
  }
}

TEST(Transport, InvalidTorSettingFailsEveryCallWithoutTouchingTheRelay) {
  fakes::RawServer relay("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::string inner = R"(tor_socks "127.0.0.1" ungültig: expected host:port (e.g. 127.0.0.1:9050))";
  auto c = fakes::client(relay.url(), "127.0.0.1");
  const auto data = base::asBytes("x");

  std::vector<std::pair<std::string, std::string>> got;  // prefix expected, message
  got.emplace_back("Get ", errorText(c->Balance(bg())));
  got.emplace_back("auth: Post ", errorText(c->Auth(bg())));
  got.emplace_back("blob upload: Post ", errorText(c->UploadBlob(bg(), data)));
  got.emplace_back("send: Post ", errorText(c->SendRaw(bg(), "bob", data)));
  for (const auto& [prefix, msg] : got) {
    EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    EXPECT_TRUE(msg.ends_with(inner)) << msg;
  }
  // Each call fails with the parse error after its own prefix and the quoted URL. No connection
  // reaches the relay.
  EXPECT_EQ(got[0].second, "Get " + base::quote(relay.url() + "/v1/balance") + ": " + inner);
  EXPECT_EQ(relay.accepted(), 0);
}

TEST(Transport, EnvironmentProxiesAreIgnored) {
  // Both proxy variables point at this trap, and the request must still go straight to the relay.
  fakes::RawServer trap("");  // would see the request if the environment were read
  const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  fakes::ScriptedServer srv;
  srv.push({200, R"({"balance_msat":1})"});
  auto c = fakes::client(srv.url());
  // The variables are cleared before the assertions, so an early return from a failed ASSERT does
  // not leave them set for later tests.
  auto r = c->Balance(bg());
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(trap.accepted(), 0);
}

TEST(Transport, BrokenConnectionsAreTransportErrors) {
  // There are two broken answers: the connection closes without a reply, or a Content-Length of
  // 100 comes with only 5 bytes. Both must be transport errors.
  for (const std::string answer : {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}) {
    SCOPED_TRACE(answer);
    fakes::RawServer relay(answer);
    auto c = fakes::client(relay.url());
    auto r = c->Balance(bg());
    ASSERT_FALSE(r);
    const std::string want = "Get " + base::quote(relay.url() + "/v1/balance") + ": ";
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_GT(r.error().message().size(), want.size());
    auto st = c->Auth(bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("auth: Post " + base::quote(relay.url() + "/v1/auth") + ": "))
        << st.error().message();
    // Two accepted connections for the two calls show that neither call retried or logged in after
    // the transport error.
    EXPECT_EQ(relay.accepted(), 2);
  }
}

TEST(Transport, DeadlineEndsASlowRequest) {
  fakes::ScriptedServer srv;
  // The reply is held back for 20 s while the deadline is 300 ms. The 10 s bound only shows that
  // the client did not wait for the reply.
  srv.push({200, R"({"balance_msat":1})", 20s});
  auto c = fakes::client(srv.url());
  auto [ctx, cancel] = bg().withTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Balance(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "Get " + base::quote(srv.url() + "/v1/balance") + ": context deadline exceeded");
  EXPECT_LT(took, 10s);
}

TEST(Transport, CancellationFromAnotherThreadEndsARequest) {
  fakes::ScriptedServer srv;
  srv.push({200, "{}", 20s});
  auto c = fakes::client(srv.url());
  auto [ctx, cancel] = bg().withCancel();
  // The thread gets its own copy of cancel and calls it after 200 ms, while State is blocked
  // waiting.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->State(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_TRUE(r.error().message().ends_with(": context canceled")) << r.error().message();
  EXPECT_LT(took, 10s);

  // An ended context sends nothing at all.
  auto again = c->State(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(base::ErrCanceled));
  // The one recorded request is the cancelled one; the second call with the ended context never
  // reached the server.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(Transport, ConnectionsAreReusedAcrossRequestsAndThreads) {
  fakes::ScriptedServer srv([](const Seen&) { return Reply{200, R"({"balance_msat":7})"}; });
  auto c = fakes::client(srv.url());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c->Balance(bg()));
  // Three calls one after another share a single connection.
  EXPECT_EQ(srv.connections(), 1u);

  auto work = [&] {
    for (int i = 0; i < 5; i++) EXPECT_TRUE(c->Balance(bg()));
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // The 3 earlier calls plus 2 threads times 5 calls give 13 requests.
  EXPECT_EQ(srv.requests().size(), 13u);
  // At most one connection per request in flight at a time.
  EXPECT_LE(srv.connections(), 2u);
}

TEST(Transport, SocksProxyResolvesTheRelayName) {
  fakes::ScriptedServer srv;
  srv.push({200, R"({"balance_msat":42})"});
  fakes::Socks5Proxy proxy(srv.port());
  // The .invalid name cannot be resolved locally, so the call can only succeed if the proxy
  // resolves it.
  auto c = fakes::client("http://relay-host.invalid:" + std::to_string(srv.port()),
                         "127.0.0.1:" + std::to_string(proxy.port()));
  // An exemption list in the environment must not route around the Tor proxy.
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto r = c->Balance(bg());
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 42);
  auto asks = proxy.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].atyp, 3);  // a domain name: the proxy resolves it
  EXPECT_EQ(asks[0].host, "relay-host.invalid");
  EXPECT_EQ(asks[0].port, srv.port());
  // The proxy saw exactly one CONNECT and the relay one request, so no direct attempt was made
  // alongside the proxied one.
  EXPECT_EQ(srv.requests().size(), 1u);
}

}  // namespace
