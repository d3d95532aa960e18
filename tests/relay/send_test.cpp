// Sending with postage, the inbox, and the versioned state document, including
// requests racing each other.
#include <set>
#include <thread>

#include "tests/relay/harness.h"

namespace relaytest {
namespace {

using RelaySend = RelayTest;

// Content type of every send body: the envelope goes up as raw bytes.
const std::string kOctets = "application/octet-stream";

// Returns one inbox page: the entries with seq greater than `after`, at most `limit` of them. Any
// non-200 reply throws with the status and body, so a failing test shows the relay's reason
// instead of a JSON error.
std::vector<nlohmann::json> inboxOf(Api& api, std::int64_t after = 0, std::int64_t limit = 1000) {
  Reply r = api.get("/v1/inbox?after=" + std::to_string(after) + "&limit=" + std::to_string(limit));
  if (r.status != 200) throw std::runtime_error("inbox: " + std::to_string(r.status) + " " + r.body);
  return r.json()["messages"].get<std::vector<nlohmann::json>>();
}

// Returns the caller's statement rows from the "zeilen" array of the JSON form. Like inboxOf, it
// throws on any non-200 reply.
std::vector<nlohmann::json> statementOf(Api& api) {
  Reply r = api.get("/v1/statement?fmt=json");
  if (r.status != 200) throw std::runtime_error("statement: " + std::to_string(r.status) + " " + r.body);
  return r.json()["zeilen"].get<std::vector<nlohmann::json>>();
}

// One paid delivery. Bob's statement opens with a 100000 msat topup and the postage is 10 sats, so
// the send moves 10 × 1000 = 10000 msat. That leaves bob 90000 and alice 10000, with one booking
// on each side.
TEST_F(RelaySend, DeliversChargesAndBooksBothSides) {
  Api bobApi = login(port(), "bob", bob);
  Api aliceApi = login(port(), "alice", alice);
  const std::string env = interopEnvelope("01_plain");
  // The 01_plain vector's MsgID as hex. The send reply and bob's fee reference must both carry it.
  const std::string msgID = "661d78f46d9888bc9d3da501ce253111acdc4672c2c7274329ef51c28a1a334f";

  // Wall-clock seconds taken around the request bound received_at and the booking ts. A timestamp
  // in another unit, or one taken elsewhere, falls outside.
  auto before = static_cast<std::int64_t>(std::time(nullptr));
  Reply r = bobApi.post("/v1/send?to=alice", env, kOctets);
  auto after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json(), (nlohmann::json{{"msg_id", msgID}, {"status", "delivered"}}));

  EXPECT_EQ(bobApi.balanceMsat(), 90000);
  EXPECT_EQ(aliceApi.balanceMsat(), 10000);

  auto inbox = inboxOf(aliceApi);
  ASSERT_EQ(inbox.size(), 1u);
  const auto& m = inbox[0];
  EXPECT_EQ(m["seq"], 1);
  EXPECT_EQ(m["received_sats"], 10);
  EXPECT_GE(m["received_at"].get<std::int64_t>(), before);
  EXPECT_LE(m["received_at"].get<std::int64_t>(), after);
  // The inbox hands back the posted bytes unchanged, base64-encoded.
  EXPECT_EQ(m["envelope_b64"], base::base64Encode(base::asBytes(env)));
  // msg_id_b64 is a separate 16-byte id from the relay, not the hex MsgID from the send reply.
  auto relayID = base::base64Decode(m["msg_id_b64"].get<std::string>());
  ASSERT_TRUE(relayID);
  EXPECT_EQ(relayID->size(), 16u);
  // Delivery fills only the recipient's inbox; the sender keeps no copy.
  EXPECT_TRUE(inboxOf(bobApi).empty());

  auto bobRows = statementOf(bobApi);
  ASSERT_EQ(bobRows.size(), 2u);  // the initial balance, then the postage
  EXPECT_EQ(bobRows[0]["art"], "topup");
  EXPECT_EQ(bobRows[0]["msat"], 100000);
  // The debit row: -10000 msat shown as -10 whole sats, currency "sat", with eur left null.
  EXPECT_EQ(bobRows[1]["art"], "fee");
  EXPECT_EQ(bobRows[1]["msat"], -10000);
  EXPECT_EQ(bobRows[1]["sat"], -10);
  EXPECT_EQ(bobRows[1]["waehrung"], "sat");
  EXPECT_TRUE(bobRows[1]["eur"].is_null());
  // The reference names both the recipient and the MsgID, so each debit ties to one message.
  EXPECT_NE(bobRows[1]["referenz"].get<std::string>().find("alice"), std::string::npos);
  EXPECT_NE(bobRows[1]["referenz"].get<std::string>().find(msgID), std::string::npos);
  EXPECT_LT(bobRows[0]["id"].get<std::int64_t>(), bobRows[1]["id"].get<std::int64_t>());

  auto aliceRows = statementOf(aliceApi);
  ASSERT_EQ(aliceRows.size(), 1u);
  // The recipient's credit has the same kind, "fee", with the opposite sign. Alice had no topup,
  // so this is her only row.
  EXPECT_EQ(aliceRows[0]["art"], "fee");
  EXPECT_EQ(aliceRows[0]["msat"], 10000);
  EXPECT_EQ(aliceRows[0]["sat"], 10);
  EXPECT_NE(aliceRows[0]["referenz"].get<std::string>().find("bob"), std::string::npos);
  std::int64_t ts = aliceRows[0]["ts"].get<std::int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  // The same MsgID again: refused, and nothing is charged twice.
  Reply again = bobApi.post("/v1/send?to=alice", env, kOctets);
  EXPECT_EQ(again.status, 409) << again.body;
  // Balance, inbox and statement are each checked again, since a refusal that still charged or
  // stored would show in only one of them.
  EXPECT_EQ(bobApi.balanceMsat(), 90000);
  EXPECT_EQ(inboxOf(aliceApi).size(), 1u);
  EXPECT_EQ(statementOf(bobApi).size(), 2u);
}

// Four sends land in order with seq 1..4, and next_seq is 5, one past the last. Paging excludes
// `after`: after=1 with limit=2 gives seq 2 and 3, and after=4 gives nothing.
TEST_F(RelaySend, SequenceNumbersAndPaging) {
  Api bobApi = login(port(), "bob", bob);
  Api aliceApi = login(port(), "alice", alice);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    cx1::envelope::Hash32 id;
    // makeEnvelope writes the new envelope's MsgID into `id`; it is kept so inbox order can be
    // matched to send order.
    Reply r = bobApi.post("/v1/send?to=alice", makeEnvelope(bob, cx1::crypto::PublicBytes(alice), &id), kOctets);
    ASSERT_EQ(r.status, 202) << r.body;
    ids.push_back(base::hexEncode(id));
  }
  auto all = aliceApi.get("/v1/inbox?after=0&limit=1000").json();
  ASSERT_EQ(all["messages"].size(), 4u);
  EXPECT_EQ(all["next_seq"], 5);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all["messages"][i]["seq"], i + 1);
    // Decodes each stored envelope to compare its MsgID with the i-th send.
    auto env = cx1::envelope::Decode(*base::base64Decode(all["messages"][i]["envelope_b64"].get<std::string>()));
    ASSERT_TRUE(env);
    EXPECT_EQ(base::hexEncode(env->MsgID), ids[i]) << "entry " << i << " out of order";
  }
  auto page = inboxOf(aliceApi, 1, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["seq"], 2);
  EXPECT_EQ(page[1]["seq"], 3);
  EXPECT_TRUE(inboxOf(aliceApi, 4).empty());
  EXPECT_EQ(inboxOf(aliceApi, 0, 5000).size(), 4u);  // a limit above the cap is cut, not refused
  // Four postages of 10000 msat: 100000 - 40000 = 60000.
  EXPECT_EQ(bobApi.balanceMsat(), 100000 - 4 * 10000);
}

// Carol holds 9 sats, which is 9000 msat, one sat short of the 10-sat postage. The send is refused
// with 402, and neither side's balance, inbox or statement moves.
TEST_F(RelaySend, InsufficientBalanceChangesNothing) {
  addAccount("carol", carol, {"--balance-sats", "9"});
  // "dear" is registered with alice's key, so an envelope addressed to alice's key is also a valid
  // send to dear.
  addAccount("dear", alice, {"--postage-sats", "0"});  // free to write to
  Api carolApi = login(port(), "carol", carol);
  Api aliceApi = login(port(), "alice", alice);

  Reply r = carolApi.post("/v1/send?to=alice", makeEnvelope(carol, cx1::crypto::PublicBytes(alice)), kOctets);
  EXPECT_EQ(r.status, 402) << r.body;
  EXPECT_EQ(carolApi.balanceMsat(), 9000);
  EXPECT_EQ(aliceApi.balanceMsat(), 0);
  EXPECT_TRUE(inboxOf(aliceApi).empty());
  EXPECT_EQ(statementOf(carolApi).size(), 1u);  // only the initial balance
  EXPECT_TRUE(statementOf(aliceApi).empty());

  // Postage 0 costs nothing and books nothing.
  Reply free = carolApi.post("/v1/send?to=dear", makeEnvelope(carol, cx1::crypto::PublicBytes(alice)), kOctets);
  EXPECT_EQ(free.status, 202) << free.body;
  EXPECT_EQ(carolApi.balanceMsat(), 9000);
  EXPECT_EQ(statementOf(carolApi).size(), 1u);

  // A top-up by the admin while the relay runs is seen at once, and the send goes through.
  auto top = relayCmd({"account", "topup", "carol", "1", "--db", db});
  ASSERT_EQ(top.status, 0) << top.err;
  Reply ok = carolApi.post("/v1/send?to=alice", makeEnvelope(carol, cx1::crypto::PublicBytes(alice)), kOctets);
  EXPECT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(carolApi.balanceMsat(), 0);
  EXPECT_EQ(aliceApi.balanceMsat(), 10000);
}

// Each refused send must get its expected status, and its body must contain bodyPart. An empty
// bodyPart matches any body, because find("") returns 0. The checks after the loop require that no
// case charged, credited or delivered anything.
TEST_F(RelaySend, RefusesForgedMisaddressedAndBrokenEnvelopes) {
  addAccount("carol", carol, {"--balance-sats", "100"});
  Api bobApi = login(port(), "bob", bob);
  Api aliceApi = login(port(), "alice", alice);
  Api carolApi = login(port(), "carol", carol);
  // One refused request: the login that sends it, the envelope bytes, the `to` value, the expected
  // status, and text the body must contain.
  struct Case {
    std::string what;
    Api* sender;
    std::string envelope, to;
    int status;
    std::string bodyPart;
  } cases[] = {
      {"signature with a flipped bit (n01)", &bobApi, interopEnvelope("n01_signature_tampered"), "alice", 400, ""},
      {"sender key replaced after signing (n02), sent by bob", &bobApi, interopEnvelope("n02_sender_replaced"),
       "alice", 400, ""},
      {"sender key replaced after signing (n02), sent by carol", &carolApi,
       interopEnvelope("n02_sender_replaced"), "alice", 400, ""},
      {"bob's valid envelope sent by alice's login", &aliceApi, interopEnvelope("01_plain"), "alice", 403, ""},
      {"carol's valid envelope sent by bob's login", &bobApi, makeEnvelope(carol, cx1::crypto::PublicBytes(alice)),
       "alice", 403, ""},
      {"addressed to bob's key, posted to alice (n03)", &bobApi, interopEnvelope("n03_addressed_to_bob"), "alice",
       400, ""},
      {"addressed to carol's key, posted to alice", &bobApi, makeEnvelope(bob, cx1::crypto::PublicBytes(carol)),
       "alice", 400, ""},
      {"tags out of order (n04)", &bobApi, interopEnvelope("n04_tags_out_of_order"), "alice", 400,
       "envelope: tags not in ascending order"},
      {"no signature record (n09)", &bobApi, interopEnvelope("n09_missing_signature"), "alice", 400,
       "envelope: missing required tag"},
      {"truncated (n07)", &bobApi, interopEnvelope("n07_truncated"), "alice", 400, "envelope: truncated input"},
      {"garbage", &bobApi, "hello, relay", "alice", 400, "envelope: bad magic"},
      {"empty body", &bobApi, "", "alice", 400, "envelope:"},
      {"unknown recipient", &bobApi, interopEnvelope("01_plain"), "nobody", 404, ""},
      {"recipient name that cannot exist", &bobApi, interopEnvelope("01_plain"), "Alice%2F..", 404, ""},
      {"no recipient", &bobApi, interopEnvelope("01_plain"), "", 400, ""},
  };
  // The cases split envelopes signed by someone other than the login (403) from bad signatures,
  // wrong addressee or broken framing (400) and from unknown recipients (404).
  for (const auto& c : cases) {
    // An empty `to` drops the query entirely, so this tests a send with no recipient parameter at
    // all.
    std::string path = c.to.empty() ? "/v1/send" : "/v1/send?to=" + c.to;
    Reply r = c.sender->post(path, c.envelope, kOctets);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(bobApi.balanceMsat(), 100000);
  EXPECT_EQ(carolApi.balanceMsat(), 100000);
  EXPECT_EQ(aliceApi.balanceMsat(), 0);
  EXPECT_TRUE(inboxOf(aliceApi).empty());
  EXPECT_TRUE(statementOf(aliceApi).empty());
}

TEST_F(RelaySend, RecipientNameIsAQueryValue) {
  // "+" in a query value is a space and %XX is decoded: "dear+x" is "dear x",
  // which is no account, while %64ear is "dear".
  addAccount("dear", carol, {});
  Api bobApi = login(port(), "bob", bob);
  // Here "dear" holds carol's key, so bob's envelope is addressed to carol's key.
  EXPECT_EQ(bobApi.post("/v1/send?to=dear+x", makeEnvelope(bob, cx1::crypto::PublicBytes(carol)), kOctets).status,
            404);
  Reply r = bobApi.post("/v1/send?to=%64ear", makeEnvelope(bob, cx1::crypto::PublicBytes(carol)), kOctets);
  EXPECT_EQ(r.status, 202) << r.body;
}

// Six threads each send five distinct envelopes and, midway (i == 2), one envelope shared by all.
// Every distinct send must return 202, and exactly one shared send may win while the other five
// get 409. Any other status is counted in `other`, which must stay 0.
TEST_F(RelaySend, ConcurrentSendsAreAllBookedExactlyOnce) {
  constexpr int kThreads = 6, kEach = 5;
  // Bob's 100 sats plus 1000 make 1100 sats, enough for 31 postages of 10 sats.
  auto top = relayCmd({"account", "topup", "bob", "1000", "--db", db});
  ASSERT_EQ(top.status, 0) << top.err;
  Api bobLogin = login(port(), "bob", bob);
  std::vector<std::string> envelopes;
  for (int i = 0; i < kThreads * kEach; ++i) envelopes.push_back(makeEnvelope(bob, cx1::crypto::PublicBytes(alice)));
  // Every thread also sends one shared envelope: exactly one of those gets through.
  const std::string shared = makeEnvelope(bob, cx1::crypto::PublicBytes(alice));
  std::atomic<int> accepted = 0, sharedAccepted = 0, sharedRefused = 0, other = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own Api from bob's token, so only the login is shared between
      // threads.
      Api api(port(), bobLogin.token);
      for (int i = 0; i < kEach; ++i) {
        int st = api.post("/v1/send?to=alice", envelopes[t * kEach + i], kOctets).status;
        (st == 202 ? accepted : other)++;
        if (i == kEach / 2) {
          st = api.post("/v1/send?to=alice", shared, kOctets).status;
          (st == 202 ? sharedAccepted : st == 409 ? sharedRefused : other)++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, kThreads * kEach);
  EXPECT_EQ(sharedAccepted, 1);
  EXPECT_EQ(sharedRefused, kThreads - 1);
  EXPECT_EQ(other, 0);

  // 30 distinct envelopes plus the one shared copy that won.
  constexpr int kDelivered = kThreads * kEach + 1;
  Api aliceApi = login(port(), "alice", alice);
  auto inbox = inboxOf(aliceApi);
  ASSERT_EQ(inbox.size(), static_cast<std::size_t>(kDelivered));
  std::set<std::string> seen;
  // Seq must run 1..31 with no gap or repeat despite the races. Distinct envelope bytes show that
  // nothing was stored twice.
  for (std::size_t i = 0; i < inbox.size(); ++i) {
    EXPECT_EQ(inbox[i]["seq"], i + 1);
    seen.insert(inbox[i]["envelope_b64"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), inbox.size());
  // Bob keeps (1100 - 31 × 10) × 1000 = 790000 msat. Alice gets 31 × 10000 = 310000, with one
  // credit row per message.
  EXPECT_EQ(bobLogin.balanceMsat(), (1100 - kDelivered * 10) * 1000);
  EXPECT_EQ(aliceApi.balanceMsat(), kDelivered * 10 * 1000);
  EXPECT_EQ(statementOf(aliceApi).size(), static_cast<std::size_t>(kDelivered));
}

// The state is one versioned blob per account, starting at version 0 and empty. A PUT succeeds
// only when expect_version equals the current version, and it raises the version by one. A stale
// or future version gives 409 and leaves the stored bytes as they were.
TEST_F(RelaySend, StateVersions) {
  Api aliceApi = login(port(), "alice", alice);
  Api bobApi = login(port(), "bob", bob);
  EXPECT_EQ(aliceApi.get("/v1/state").json(), (nlohmann::json{{"version", 0}, {"state_b64", ""}}));

  // Sends `data` base64-encoded, together with the version the caller believes is current.
  auto push = [&](Api& api, int expect, const std::string& data) {
    nlohmann::json body{{"expect_version", expect}, {"state_b64", base::base64Encode(base::asBytes(data))}};
    return api.put("/v1/state", body.dump());
  };
  // Ten bytes with an embedded NUL, so the state must be kept as binary and not cut at the NUL.
  Reply first = push(aliceApi, 0, std::string("sealed\0one", 10));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), (nlohmann::json{{"version", 1}}));

  Reply stale = push(aliceApi, 0, "other device");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_FALSE(stale.body.empty());
  // A version ahead of the stored one is refused just like a stale one.
  EXPECT_EQ(push(aliceApi, 5, "from the future").status, 409);

  auto got = aliceApi.get("/v1/state").json();
  EXPECT_EQ(got["version"], 1);
  EXPECT_EQ(*base::base64Decode(got["state_b64"].get<std::string>()), base::toBytes(std::string("sealed\0one", 10)));

  // Empty content is a valid state and still advances the version.
  EXPECT_EQ(push(aliceApi, 1, "").json(), (nlohmann::json{{"version", 2}}));
  EXPECT_EQ(aliceApi.get("/v1/state").json(), (nlohmann::json{{"version", 2}, {"state_b64", ""}}));

  // Versions are per account.
  EXPECT_EQ(bobApi.get("/v1/state").json()["version"], 0);
  EXPECT_EQ(push(bobApi, 0, "bob's").json()["version"], 1);
  EXPECT_EQ(aliceApi.get("/v1/state").json()["version"], 2);

  // The state survives a restart.
  ASSERT_EQ(relay->Stop(), 0);
  relay = std::make_unique<RelayProcess>(db);
  Api again = login(port(), "bob", bob);
  auto kept = again.get("/v1/state").json();
  EXPECT_EQ(kept["version"], 1);
  EXPECT_EQ(kept["state_b64"], base::base64Encode(base::asBytes(std::string("bob's"))));
}

// Eight threads push at once with expect_version 0. The version check must let exactly one
// through, refuse the other seven with 409, and leave the version at 1, not 8.
TEST_F(RelaySend, ConcurrentPushesWithOneVersionHaveOneWinner) {
  constexpr int kThreads = 8;
  Api aliceApi = login(port(), "alice", alice);
  std::atomic<int> ok = 0, conflict = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Api api(port(), aliceApi.token);
      nlohmann::json body{{"expect_version", 0}, {"state_b64", base::base64Encode(base::asBytes(std::to_string(t)))}};
      int st = api.put("/v1/state", body.dump()).status;
      if (st == 200) ok++;
      if (st == 409) conflict++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, kThreads - 1);
  EXPECT_EQ(aliceApi.get("/v1/state").json()["version"], 1);
}

}  // namespace
}  // namespace relaytest
