// The reader's widget-free half: which blob URIs it serves, and how it fetches
// blobs from a relay on loopback (cache, single flight, chunk reassembly).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/listlogic.h"
#include "base/encoding.h"
#include "base/log.h"
#include "tests/log_capture.h"
#include "core/cache.h"
#include "core/mail.h"
#include "tests/core/relay_fakes.h"

namespace {

using fakes::Reply;
using fakes::Seen;

// Builds a 64-character string of one repeated character, shaped like a SHA-256 hex digest. It is
// used where only the gate is checked, or where the relay answers with an error before any bytes
// are received.
std::string hexSha(char c) { return std::string(64, c); }
// The name the relay gives these bytes; the client refuses bytes under any other.
std::string digestOf(const std::string& data) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(data))); }

using testlog::LogCapture;

// An App logged in to a scripted relay that serves the blobs in `blobs` and
// answers 404 for every other one.
class ReaderFetch : public ::testing::Test {
 protected:
  // The first scripted reply answers Auth with a token. After that, the script answers every
  // request from blobs, keyed by its target.
  void SetUp() override {
    srv.push({200, R"({"token":"tok"})"});
    std::shared_ptr<core::Client> c = fakes::client(srv.url());
    ASSERT_TRUE(c->Auth(fakes::bg()));
    a.priv = fakes::aliceKey();
    a.api = c;
    a.cache = core::NewCache(nullptr);
    // The script captures this, so serve() and blobs.clear() between cases change what later
    // requests receive.
    srv.setScript([this](const Seen& s) {
      auto it = blobs.find(s.target);
      return it == blobs.end() ? Reply{404, "no such blob"} : it->second;
    });
  }

  // The key is the full request target, so it can be compared directly with Seen::target.
  void serve(const std::string& sha, Reply r) { blobs["/v1/blob/" + sha] = std::move(r); }

  // Makes a mail with these attachments the open one, as the mail list does.
  void open(const std::vector<core::Attachment>& atts, const std::string& msgID = hexSha('f')) {
    auto m = std::make_shared<core::Mail>();
    m->MsgID = msgID;
    m->Attachments = atts;
    {
      // The mail goes into byID and to the front of the list while a.mu is held, because this
      // state is shared with fetching threads.
      std::scoped_lock lock(a.mu);
      a.st.byID[msgID] = m;
      a.st.mails.insert(a.st.mails.begin(), m);
    }
    // Every attachment digest is given the type image/png, which is what the fetch tests expect
    // back. A repeated digest keeps a single entry.
    std::map<std::string, std::string> shas;
    for (const auto& at : atts) shas[at.SHA256] = "image/png";
    // set replaces the gate's open mail, so attachments of the previously opened mail stop being
    // served.
    gate.set(msgID, shas);
  }

  // Counts the requests the fake relay saw for one blob. The tests use it to prove cache hits and
  // single flight.
  std::size_t requestsFor(const std::string& sha) const {
    std::size_t n = 0;
    for (const auto& s : srv.requests())
      if (s.target == "/v1/blob/" + sha) n++;
    return n;
  }

  std::map<std::string, Reply> blobs;  // written before any fetch starts
  fakes::ScriptedServer srv;
  app::App a;
  // Declared after a, so it is constructed after the App it refers to.
  app::BlobGate gate{a};
};

TEST(ParseCXBlobURI, AcceptsExactly64HexDigitsAfterThePrefix) {
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string uri;
    std::string want;  // empty: invalid
  } cases[] = {
      {"cx-mail://blob/" + sha, sha},
      {"cx-mail://blob/" + sha + "?thumb=1", sha},
      {"cx-mail://blob/" + sha + "#frag", sha},
      {"cx-mail://blob/" + sha + "?thumb=1#frag", sha},
      {"cx-mail://blob/" + upper, upper},
      {"cx-mail://blob/" + sha.substr(1), ""},
      {"cx-mail://blob/" + sha + "0", ""},
      {"cx-mail://blob/" + sha.substr(1) + "g", ""},
      {"cx-mail://blob/" + sha.substr(2) + "/x", ""},
      {"cx-mail://blob/", ""},
      {"cx-mail://blobs/" + sha, ""},
      {"CX-MAIL://blob/" + sha, ""},
      {"https://blob/" + sha, ""},
      {"cx-mail://blob" + sha, ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uri);
    // When parsing fails, only ok is checked and got is not compared. The cases show that the
    // scheme is matched case-sensitively, that a query or fragment ends the digest, and that 63 or
    // 65 digits, a non-hex character or an extra path segment are refused.
    auto [got, ok] = app::parseCXBlobURI(tc.uri);
    EXPECT_EQ(ok, !tc.want.empty());
    if (ok) {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST_F(ReaderFetch, ServesOnlyBlobsOfTheOpenMail) {
  const std::string mine = hexSha('a'), foreign = hexSha('b');
  open({{mine, "bild.png", 3}});
  EXPECT_TRUE(gate.shaAllowed(mine));
  EXPECT_FALSE(gate.shaAllowed(foreign));

  // A different mail opened: the first one's blob is now foreign.
  open({{foreign, "x.png", 3}}, hexSha('e'));
  EXPECT_FALSE(gate.shaAllowed(mine));
  EXPECT_TRUE(gate.shaAllowed(foreign));

  // Nothing open (folder switch, deletion): nothing is served.
  gate.clear();
  EXPECT_FALSE(gate.shaAllowed(foreign));
}

TEST_F(ReaderFetch, FetchesAnUnchunkedBlobAsTheRelaySendsIt) {
  // The body contains a NUL byte, so its length 7 is given explicitly to stop the string from
  // ending at that byte.
  const std::string body("\x89PNG\0\x01\x02", 7);
  const std::string sha = digestOf(body);
  serve(sha, {200, body});
  open({{sha, "bild.png", 7}});

  auto got = a.fetchBlob(sha);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::toString(got->first), body);
  EXPECT_EQ(got->second, "image/png");
  // One request shows that the blob was fetched once and returned without any reassembly.
  EXPECT_EQ(requestsFor(sha), 1u);
}

TEST_F(ReaderFetch, LastAttachmentWithTheDigestDecidesAboutChunking) {
  const std::string manifestLike = R"({"v":1,"size":3,"chunks":[]})";
  const std::string sha = digestOf(manifestLike);
  serve(sha, {200, manifestLike});
  // Both attachments share one digest. The first is flagged for chunking and the second is not,
  // and the fetch returns the manifest-like body as it is.
  open({{sha, "a.bin", 3, true, 1}, {sha, "b.bin", 3, false, 0}});

  auto got = a.fetchBlob(sha);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::toString(got->first), manifestLike);  // served as is, not read as a manifest
}

TEST_F(ReaderFetch, RelayErrorOfAnUnchunkedBlobComesBackUnchanged) {
  const std::string sha = hexSha('a');
  serve(sha, {500, "kaputt"});
  open({{sha, "bild.png", 7}});

  auto got = a.fetchBlob(sha);
  ASSERT_FALSE(got);
  // rfind with position 0 can only match at the start, so this is a starts-with check on the relay
  // error.
  EXPECT_EQ(got.error().message().rfind("GET /v1/blob/" + sha + ": 500", 0), 0u) << got.error().message();
}

TEST_F(ReaderFetch, ReassemblesChunkedBlobsAndRefusesBadOnes) {
  const std::string part1 = "erste Scheibe|", part2 = "zweite";
  const std::string c1 = digestOf(part1), c2 = digestOf(part2);
  // part1 is 14 bytes and part2 is 6, so total is "20". The short and long cases therefore expect
  // "20 von 100" and "20 von 3".
  const std::string total = std::to_string(part1.size() + part2.size());
  // Builds a manifest with version v, the declared size, and the digests of both chunks in order.
  auto mf = [&](const std::string& v, const std::string& size) {
    return R"({"v":)" + v + R"(,"size":)" + size + R"(,"chunks":[")" + c1 + R"(",")" + c2 + R"("]})";
  };
  struct Case {
    std::string name;
    std::string manifestBody;
    int chunk2Status;
    std::string wantData;   // set on success
    std::string wantError;  // prefix of the error otherwise
    std::string wantLog;
    std::string chunk2Body = "";  // what the relay sends for chunk 2 instead of its bytes
  } cases[] = {
      {"ok", mf("1", total), 200, part1 + part2, "", "reassemble ok: 2 Scheiben, " + total + " Bytes"},
      {"short", mf("1", "100"), 200, "", "reassemble: " + total + " von 100 Bytes", ""},
      {"long", mf("1", "3"), 200, "", "reassemble: " + total + " von 3 Bytes", ""},
      {"version 2", mf("2", total), 200, "", "bad manifest: ", ""},
      {"no version", R"({"size":)" + total + R"(,"chunks":[")" + c1 + R"("]})", 200, "", "bad manifest: ", ""},
      {"not json", "kein json", 200, "", "bad manifest: ", ""},
      {"wrong type", R"({"v":1,"size":"viel","chunks":[]})", 200, "", "bad manifest: ", ""},
      {"failing chunk", mf("1", total), 404, "", "chunk " + c2.substr(0, 12) + "…: GET /v1/blob/" + c2 + ": 404",
       ""},
      {"swapped chunk", mf("1", total), 200, "", "chunk " + c2.substr(0, 12) + "…: blob \"" + c2 + "\": ", "",
       "zweitX"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    blobs.clear();
    // The chunk digests are the same in every case, so clearing the cache stops one case's chunks
    // from answering the next.
    a.cache->Clear();  // each case is a mail of its own
    const std::string manifest = digestOf(tc.manifestBody);
    serve(manifest, {200, tc.manifestBody});
    serve(c1, {200, part1});
    // In the swapped case chunk 2 arrives as "zweitX", whose digest is not c2, so the fetch fails
    // and the error names c2.
    serve(c2, {tc.chunk2Status, tc.chunk2Body.empty() ? part2 : tc.chunk2Body});
    // The attachment is flagged as chunked with two chunks. The expected results follow the size
    // declared inside the manifest, not the 2000000 given here.
    open({{manifest, "gross.png", 2000000, true, 2}});

    auto got = a.fetchBlob(manifest);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(base::toString(got->first), tc.wantData);
      EXPECT_EQ(got->second, "image/png");
      EXPECT_TRUE(logs.has(tc.wantLog));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind(tc.wantError, 0), 0u) << got.error().message();
      // A failed reassembly must not log the success line.
      EXPECT_FALSE(logs.has("reassemble ok"));
    }
  }
}

TEST_F(ReaderFetch, WithoutAnOpenMailNothingIsFetched) {
  const std::string sha = hexSha('a');
  serve(sha, {200, "daten"});
  open({{sha, "bild.png", 5}});
  gate.clear();
  // The reader's gate is shut; the host fetches only attachments of mails it holds.
  auto direct = a.fetchBlob(hexSha('c'));
  ASSERT_FALSE(direct);
  // A digest that belongs to no held mail fails with "no attachment" followed by its first 12
  // characters.
  EXPECT_EQ(direct.error().message().rfind("no attachment cccccccccccc", 0), 0u) << direct.error().message();
  // Once the gate is cleared, even a digest of a held mail is refused, and nothing reaches the
  // relay.
  auto shared = gate.fetchShared(sha);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "no open mail");
  EXPECT_EQ(requestsFor(sha), 0u);
}

TEST_F(ReaderFetch, SuccessIsCachedFailureIsNot) {
  const std::string good = digestOf("bilddaten"), bad = hexSha('b');
  serve(good, {200, "bilddaten"});
  serve(bad, {503, "später"});
  open({{good, "a.png", 9}, {bad, "b.png", 9}});

  auto first = gate.fetchShared(good);
  ASSERT_TRUE(first) << first.error().message();
  // shared is false for the caller that fetched itself. The second call is answered from the
  // cache, has shared set, and sends no new request.
  EXPECT_FALSE(first->shared);
  auto second = gate.fetchShared(good);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->shared);
  EXPECT_EQ(base::toString(second->data), "bilddaten");
  EXPECT_EQ(second->ct, "image/png");
  EXPECT_EQ(requestsFor(good), 1u);

  EXPECT_FALSE(gate.fetchShared(bad));
  EXPECT_FALSE(gate.fetchShared(bad));
  // Failures are not cached: each call asks the relay again, which makes two requests, and
  // cachedBlob stays empty.
  EXPECT_EQ(requestsFor(bad), 2u);
  EXPECT_FALSE(a.cachedBlob(bad));
  // idle means no fetch is left in flight once the calls have returned.
  EXPECT_TRUE(gate.idle());
}

TEST_F(ReaderFetch, ConcurrentRequestsShareOneRelayFetch) {
  struct Case {
    std::string name;
    int status;
  } cases[] = {{"success", 200}, {"failure", 500}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string body(300000, 'x');
    // For the failure case the digest does not need to match, because the 500 arrives before any
    // check.
    const std::string sha = tc.status == 200 ? digestOf(body) : hexSha('b');
    // The slow answer keeps the first fetch in flight while the others ask.
    serve(sha, {tc.status, body, std::chrono::milliseconds(1000)});
    open({{sha, "gross.png", 300000}});

    constexpr int kAsk = 4;
    // Each slot starts as a failure, so a thread that never assigns its slot would show up as
    // failed.
    std::vector<base::Result<app::BlobGate::Fetched>> results(kAsk, base::fail(base::Error("not run")));
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so results needs no lock.
    for (int i = 0; i < kAsk; i++) threads.emplace_back([&, i] { results[i] = gate.fetchShared(sha); });
    for (auto& t : threads) t.join();
    // Every caller holds its own bytes: wiping the cache must not reach them.
    a.cache->Clear();

    // Four callers cause a single relay request: the three that ask while the first fetch is in
    // flight wait for its result.
    EXPECT_EQ(requestsFor(sha), 1u);
    int own = 0;
    for (const auto& r : results) {
      if (tc.status != 200) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("GET /v1/blob/" + sha + ": 500", 0), 0u) << r.error().message();
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(base::toString(r->data), body);
      if (!r->shared) own++;
    }
    if (tc.status == 200) {
      // Exactly one successful result is not shared, the one from the caller that fetched. The
      // other three got the shared result.
      EXPECT_EQ(own, 1);
    }
    // With all threads joined, no fetch may still be recorded as in flight, whether it ended in
    // success or failure.
    EXPECT_TRUE(gate.idle());
  }
}

}  // namespace
