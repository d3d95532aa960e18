// The relay endpoints and blob transfers: what goes on the wire and how the
// answers are read.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/client.h"
#include "tests/core/relay_fakes.h"

namespace {

using fakes::bg;
using fakes::errorText;
using fakes::Reply;
using fakes::Seen;

// A relay with a valid token already in the client, so each test sees only the
// request under test.
struct Relay {
  // The scripted fake relay answers requests from a queue filled by push, one reply per request,
  // in order. The constructor's login takes the first reply, so a test pushes only the replies for
  // the calls it makes.
  fakes::ScriptedServer srv;
  std::unique_ptr<core::Client> c;

  // The constructor queues a token reply and logs in once, so every call in a test already carries
  // "Bearer tok". A failed login throws, so no test runs with a client that holds no token.
  Relay() : c(fakes::client(srv.url())) {
    srv.push({200, R"({"token":"tok"})"});
    if (!c->Auth(bg())) throw std::runtime_error("test login failed");
  }
  // The requests after the login.
  std::vector<Seen> requests() const {
    auto all = srv.requests();
    // The first recorded request is always the constructor's login, so it is skipped and index 0
    // is the first request the test caused.
    return {all.begin() + 1, all.end()};
  }
  Seen only() const {
    auto r = requests();
    // Any count other than one throws with the count in the text, so an unexpected retry or an
    // extra login fails the test instead of going unnoticed.
    if (r.size() != 1) throw std::runtime_error("expected one request, got " + std::to_string(r.size()));
    return r[0];
  }
};

TEST(Inbox, RequestsThePageAndReadsItsRecords) {
  Relay relay;
  // The first record has an unknown "new_field", and the page has an unknown "more" object; both
  // must be ignored. The second record holds only seq, so its other fields must come back empty or
  // zero instead of failing the decode.
  relay.srv.push({200, R"({"messages":[{"seq":1,"msg_id_b64":"bWlk","received_at":1700000000,
      "received_sats":21,"envelope_b64":"ZW52","new_field":[1,2]},{"seq":2}],"next_seq":3,"more":{}})"});
  auto page = relay.c->Inbox(bg(), 0, 1000);
  ASSERT_TRUE(page) << page.error().message();
  auto s = relay.only();
  EXPECT_EQ(s.method, "GET");
  // The query is built from Inbox's second and third arguments: after=0 and limit=1000.
  EXPECT_EQ(s.target, "/v1/inbox?after=0&limit=1000");
  EXPECT_EQ(s.header("Authorization"), "Bearer tok");
  // A GET sends no body, so it must also send no Content-Type.
  EXPECT_FALSE(s.has("Content-Type"));
  EXPECT_EQ(s.body, "");

  ASSERT_EQ(page->Messages.size(), 2u);
  const auto& m = page->Messages[0];
  EXPECT_EQ(m.Seq, 1);
  EXPECT_EQ(m.MsgIDB64, "bWlk");
  EXPECT_EQ(m.ReceivedAt, 1700000000);
  EXPECT_EQ(m.ReceivedSats, 21);
  EXPECT_EQ(m.EnvelopeB64, "ZW52");
  EXPECT_EQ(page->Messages[1].Seq, 2);
  EXPECT_EQ(page->Messages[1].EnvelopeB64, "");
  EXPECT_EQ(page->NextSeq, 3);
}

// State decodes state_b64 from base64 into bytes. A missing field gives empty bytes, the same as
// an empty string, as the third case shows.
TEST(State, DecodesVersionAndSealedBytes) {
  struct Case {
    std::string body;
    std::int64_t version;
    std::string state;
  } cases[] = {
      {R"({"version":3,"state_b64":""})", 3, ""},
      {R"({"version":4,"state_b64":"QUJD"})", 4, "ABC"},
      {R"({"version":5})", 5, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Each case gets a fresh Relay and a fresh server, so only() sees just that case's request.
    Relay relay;
    relay.srv.push({200, tc.body});
    auto st = relay.c->State(bg());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Version, tc.version);
    EXPECT_EQ(base::toString(st->State), tc.state);
    EXPECT_EQ(relay.only().target, "/v1/state");
  }
  Relay relay;
  // "QUJ" is three characters, not a whole base64 quantum, so the decode fails and the error
  // starts with the field name instead of a JSON message.
  relay.srv.push({200, R"({"version":4,"state_b64":"QUJ"})"});
  auto st = relay.c->State(bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("state_b64: ")) << st.error().message();
}

TEST(Profile, NameIsOneEscapedPathSegment) {
  Relay relay;
  relay.srv.push({200, R"({"pubkey":"not checked here","postage_sats":5})"});
  // The name becomes one path segment: "/" is sent as %2F, "?" as %3F and the space as %20, so
  // "../" cannot climb the path and "?" cannot start a query.
  auto p = relay.c->Profile(bg(), "bob/../x?y z");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Pubkey, "not checked here");
  EXPECT_EQ(p->PostageSats, 5);
  EXPECT_EQ(relay.only().target, "/v1/profile/bob%2F..%2Fx%3Fy%20z");
}

TEST(Profile, EmptyPubkeyFails) {
  // An empty pubkey and a missing one give the same error. The pubkey text is otherwise not
  // checked here, as the previous test shows.
  for (const std::string body : {R"({"pubkey":"","postage_sats":5})", R"({"postage_sats":5})"}) {
    Relay relay;
    relay.srv.push({200, body});
    auto p = relay.c->Profile(bg(), "bob");
    EXPECT_EQ(errorText(p), "profile decode: empty pubkey");
  }
}

// A 409 is retried with the identical body, at most three attempts in all. In the first case,
// three 409s use up all three attempts; the queued 200 is never read, and the error quotes the
// third 409. Any other status, including a 500 whose text contains "409", ends after one attempt.
TEST(PushState, RetriesVersionConflictsTwiceWithTheSameBody) {
  const std::string body = R"({"expect_version":7,"state_b64":"QUJD+/=="})";
  struct Case {
    std::vector<Reply> replies;
    std::size_t attempts;
    std::string err;  // "" for success with version 8
  } cases[] = {
      {{{409, "stale 1"}, {409, "stale 2"}, {409, "stale 3"}, {200, R"({"version":99})"}},
       3,
       "PUT /v1/state: 409 stale 3"},
      {{{409, "stale"}, {200, R"({"version":8})"}}, 2, ""},
      {{{500, "boom"}, {200, R"({"version":99})"}}, 1, "PUT /v1/state: 500 boom"},
      // Only the status makes a conflict, not "409" in the text.
      {{{500, "version 409 expected"}, {200, R"({"version":99})"}}, 1, "PUT /v1/state: 500 version 409 expected"},
      {{{200, R"({"version":"8"})"}}, 1,
       "PushState decode: json: cannot unmarshal string into pushResponse.version of type int64"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.attempts);
    Relay relay;
    for (const auto& r : tc.replies) relay.srv.push(r);
    // The version is sent as expect_version, and the state text is copied into the body unchanged:
    // "+", "/" and "=" stay as they are.
    auto v = relay.c->PushState(bg(), 7, "QUJD+/==");
    if (tc.err.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, 8);
    } else {
      EXPECT_EQ(errorText(v), tc.err);
    }
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), tc.attempts);
    // Every attempt must be byte-identical, so a retry cannot change the expected version or the
    // state.
    for (const auto& s : seen) {
      EXPECT_EQ(s.method, "PUT");
      EXPECT_EQ(s.target, "/v1/state");
      EXPECT_EQ(s.body, body);
      EXPECT_EQ(s.header("Content-Type"), "application/json");
    }
  }
}

// A 202 yields msg_id and status from the answer. If the body is not JSON or msg_id is not a
// string, MsgID is empty and Status is "pending". A 402 maps to a fixed German text. Any other
// status, even 200, is "send: " plus the status and the body cut to 160 bytes with an ellipsis:
// 170 'e' become 160 'e' plus "…".
TEST(SendRaw, PostsTheEnvelopeOnceAndReadsTheAnswer) {
  struct Case {
    Reply reply;
    std::string msgID, status, err;
  } cases[] = {
      {{202, R"({"msg_id":"m1","status":"queued","x":1})"}, "m1", "queued", ""},
      {{202, "accepted"}, "", "pending", ""},
      {{202, R"({"msg_id":7})"}, "", "pending", ""},
      {{402, R"({"error":"balance too low"})"}, "", "", "Guthaben unzureichend"},
      {{200, R"({"msg_id":"m1"})"}, "", "", R"(send: 200 {"msg_id":"m1"})"},
      {{500, std::string(170, 'e')}, "", "", "send: 500 " + std::string(160, 'e') + "\u2026"},
      {{401, "expired"}, "", "", "send: 401 expired"},
  };
  // The explicit length 13 keeps the NUL and the bytes after it; the relay must receive all 13
  // bytes as sent.
  const std::string envelope("CX1\0\x01\xff binary", 13);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply.body);
    Relay relay;
    relay.srv.push(tc.reply);
    auto r = relay.c->SendRaw(bg(), "bob smith/x", base::asBytes(envelope));
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->MsgID, tc.msgID);
      EXPECT_EQ(r->Status, tc.status);
    } else {
      EXPECT_EQ(errorText(r), tc.err);
    }
    auto s = relay.only();  // a 401 does not lead to a login
    EXPECT_EQ(s.method, "POST");
    // The recipient is query-encoded: the space becomes "+" and "/" becomes %2F.
    EXPECT_EQ(s.target, "/v1/send?to=bob+smith%2Fx");
    EXPECT_EQ(s.body, envelope);
    EXPECT_EQ(s.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(s.header("Authorization"), "Bearer tok");
  }
}

TEST(Drive, UsageBuyAndDelete) {
  Relay relay;
  relay.srv.push({200, R"({"enabled":true,"used_bytes":1024,"quota_bytes":1073741824,
      "tiers":[{"gb":10,"sats":500},{"gb":100,"sats":4000,"label":"x"}]})"});
  // BuyTier succeeds on this non-JSON 200 body, so its answer body is not decoded. A 204 with no
  // body counts as success for the delete.
  relay.srv.push({200, "ignored"});
  relay.srv.push({204, ""});
  auto u = relay.c->DriveUsage(bg());
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->Enabled);
  EXPECT_EQ(u->UsedBytes, 1024);
  EXPECT_EQ(u->QuotaBytes, 1073741824);
  ASSERT_EQ(u->Tiers.size(), 2u);
  EXPECT_EQ(u->Tiers[1].GB, 100);
  EXPECT_EQ(u->Tiers[1].Sats, 4000);
  ASSERT_TRUE(relay.c->BuyTier(bg(), 0));
  ASSERT_TRUE(relay.c->DeleteDriveBlob(bg(), "ab12"));

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /v1/drive/usage");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/drive/buy");
  // The tier index is sent as a JSON object. The DELETE also carries a JSON body that names the
  // digest; the digest is not in the path.
  EXPECT_EQ(seen[1].body, R"({"tier":0})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "DELETE /v1/blob");
  EXPECT_EQ(seen[2].body, R"({"sha":"ab12"})");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");

  relay.srv.push({402, "no funds"});
  // A failed buy has no message of its own; it uses the common "method path: status body" form.
  EXPECT_EQ(errorText(relay.c->BuyTier(bg(), 1)), "POST /v1/drive/buy: 402 no funds");
}

TEST(Statement, RowsWithAndWithoutEuro) {
  Relay relay;
  // Rows 2 and 3 leave out most fields. They decode to zero or empty values, and "eur":null and a
  // missing "eur" both leave Eur empty.
  relay.srv.push({200, R"({"zeilen":[
      {"id":1,"ts":1700000000,"zeit":"14.11.2023 22:13","art":"Versand","waehrung":"sat","msat":-21000,
       "sat":-21,"referenz":"m1","eur":0.0072},
      {"id":2,"eur":null},
      {"id":3}]})"});
  relay.srv.push({200, "id;zeit\n1;x\n"});
  auto rows = relay.c->Statement(bg());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.ID, 1);
  EXPECT_EQ(r.Ts, 1700000000);
  EXPECT_EQ(r.Zeit, "14.11.2023 22:13");
  EXPECT_EQ(r.Art, "Versand");
  EXPECT_EQ(r.Waehrung, "sat");
  EXPECT_EQ(r.Msat, -21000);
  EXPECT_EQ(r.Sat, -21);
  EXPECT_EQ(r.Ref, "m1");
  ASSERT_TRUE(r.Eur.has_value());
  EXPECT_DOUBLE_EQ(*r.Eur, 0.0072);
  EXPECT_FALSE((*rows)[1].Eur.has_value());
  EXPECT_FALSE((*rows)[2].Eur.has_value());

  // The CSV form is returned as raw bytes, unchanged. Both forms use one path and differ only in
  // fmt=json or fmt=csv.
  auto csv = relay.c->CsvStatement(bg());
  ASSERT_TRUE(csv) << csv.error().message();
  EXPECT_EQ(base::toString(*csv), "id;zeit\n1;x\n");
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/statement?fmt=json");
  EXPECT_EQ(seen[1].target, "/v1/statement?fmt=csv");
}

// Every operation puts its own prefix before the decoder's message. Type errors name the struct or
// field and the expected type, so a fixed text can be matched exactly.
TEST(Decode, BadAnswersGiveTheOperationsErrors) {
  using Call = std::function<std::string(core::Client&)>;
  struct Case {
    std::string name;
    Call call;
    std::string body;
    std::string want;  // the whole text, or a prefix when it ends in ": "
  } cases[] = {
      {"inbox", [](core::Client& c) { return errorText(c.Inbox(bg(), 0, 10)); }, "[]",
       "inbox decode: json: cannot unmarshal array into InboxPage"},
      {"inbox", [](core::Client& c) { return errorText(c.Inbox(bg(), 0, 10)); }, R"({"messages":[{"seq":"1"}]})",
       "inbox decode: json: cannot unmarshal string into InboxMessage.seq of type int64"},
      {"state", [](core::Client& c) { return errorText(c.State(bg())); }, "<html>", "state decode: "},
      {"balance", [](core::Client& c) { return errorText(c.Balance(bg())); }, R"({"balance_msat":1.5})",
       "balance decode: json: cannot unmarshal number 1.5 into balanceResponse.balance_msat of type int64"},
      {"balance", [](core::Client& c) { return errorText(c.Balance(bg())); }, "", "balance decode: "},
      {"profile", [](core::Client& c) { return errorText(c.Profile(bg(), "bob")); }, "{", "profile decode: "},
      {"push", [](core::Client& c) { return errorText(c.PushState(bg(), 1, "")); }, "ok", "PushState decode: "},
      {"drive", [](core::Client& c) { return errorText(c.DriveUsage(bg())); }, R"({"enabled":"yes"})",
       "drive usage decode: json: cannot unmarshal string into DriveUsage.enabled of type bool"},
      {"statement", [](core::Client& c) { return errorText(c.Statement(bg())); }, R"({"zeilen":{}})",
       "statement decode: json: cannot unmarshal object into statementResponse.zeilen of type list"},
      {"statement", [](core::Client& c) { return errorText(c.Statement(bg())); }, R"({"zeilen":[{"eur":"1"}]})",
       "statement decode: json: cannot unmarshal string into StatementRow.eur of type float64"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + " " + tc.body);
    Relay relay;
    relay.srv.push({200, tc.body});
    std::string got = tc.call(*relay.c);
    // When want is only a prefix, the message must also have something after it, so an empty
    // decoder message fails the check.
    if (tc.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(tc.want)) << got;
      EXPECT_GT(got.size(), tc.want.size());
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST(Decode, StatusErrorsPassThroughUnchanged) {
  Relay relay;
  relay.srv.push({503, "maintenance"});
  // A non-2xx status is not wrapped in any decode prefix. The text holds the method, the full
  // target with its query, the status and the body.
  EXPECT_EQ(errorText(relay.c->Inbox(bg(), 5, 10)), "GET /v1/inbox?after=5&limit=10: 503 maintenance");
}

// The digest is taken from sha256_hex. An empty or missing digest, or a non-JSON body, gives "bad
// response" with the body cut to 120 bytes: 130 'n' become 120 'n' plus "…". A non-2xx status
// gives "blob upload (status): body", and a 401 is not retried.
TEST(UploadBlob, ReadsTheDigestOrFails) {
  struct Case {
    Reply reply;
    std::string want;  // the digest, or the error text
    bool ok;
  } cases[] = {
      {{200, R"({"sha256_hex":"9f86d081884c7d65","size":4})"}, "9f86d081884c7d65", true},
      {{200, R"({"sha256_hex":""})"}, R"(blob upload: bad response {"sha256_hex":""})", false},
      {{200, R"({"size":4})"}, R"(blob upload: bad response {"size":4})", false},
      {{200, std::string(130, 'n')}, "blob upload: bad response " + std::string(120, 'n') + "\u2026", false},
      {{413, "too large"}, "blob upload (413): too large", false},
      {{401, "expired"}, "blob upload (401): expired", false},
  };
  // The explicit length keeps the leading NUL, so the upload must be byte-exact.
  const std::string data("\x00\x01\x02\x03", 4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    Relay relay;
    relay.srv.push(tc.reply);
    auto r = relay.c->UploadBlob(bg(), base::asBytes(data));
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      EXPECT_EQ(errorText(r), tc.want);
    }
    auto s = relay.only();  // one attempt, no login after a 401
    EXPECT_EQ(s.method + " " + s.target, "POST /v1/blob");
    EXPECT_EQ(s.body, data);
    EXPECT_EQ(s.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(s.header("Authorization"), "Bearer tok");
  }
}

TEST(UploadBlob, KindGoesInTheQueryAndFetchUsesTheWrapper) {
  Relay relay;
  const std::string content("blob\0bytes", 10);
  // The digest is computed from the served content, so the fetched bytes match the name they are
  // asked for.
  const std::string digest = base::hexEncode(cx1::crypto::Sha256(base::asBytes(content)));
  // The replies are queued in request order: the upload's digest, a 401 for the fetch, the second
  // login and the content. The fetch goes through the login wrapper, which logs in once and
  // repeats the fetch with tok-2.
  relay.srv.push({200, R"({"sha256_hex":")" + digest + R"("})"});
  relay.srv.push({401, "expired"});
  relay.srv.push({200, R"({"token":"tok-2"})"});
  relay.srv.push({200, content});
  // The returned digest comes from the relay's answer and not from the uploaded "chunk" bytes. The
  // kind only adds kind=drive to the query.
  auto sha = relay.c->UploadBlobKind(bg(), base::asBytes("chunk"), "drive");
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, digest);
  auto blob = relay.c->Blob(bg(), digest);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(base::toString(*blob), std::string("blob\0bytes", 10));

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v1/blob?kind=drive");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /v1/blob/" + digest);
  EXPECT_EQ(seen[2].target, "/v1/auth");
  EXPECT_EQ(seen[3].target, "/v1/blob/" + digest);
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok-2");

  relay.srv.push({404, "no such blob"});
  // A 404 on a fetch is returned as a status error, with no login and no retry.
  EXPECT_EQ(errorText(relay.c->Blob(bg(), "def")), "GET /v1/blob/def: 404 no such blob");
}

}  // namespace
