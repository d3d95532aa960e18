// The poll and push algorithms against a real relay, with two devices of one account.
#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/secure.h"
#include "cx1/envelope.h"
#include "tests/log_capture.h"
#include "core/send.h"
#include "core/sync.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;

PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }
std::string pubHex(const PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

base::Context ctx() {
  static auto c = base::Context::background().withTimeout(120s);
  return c.first;
}

using testlog::LogCapture;

class Sync : public ::testing::Test {
 protected:
  Sync() : alice(key("alice.pem")), bob(key("bob.pem")) {}
  void SetUp() override {
    relay.addAccount("alice", pubHex(alice), 1000, 10);
    relay.addAccount("bob", pubHex(bob), 1000, 10);
  }
  std::shared_ptr<core::Client> client(const std::string& name, const PrivateKey& k, const std::string& url = "") {
    core::Config c;
    c.Relay = url.empty() ? relay.url() : url;
    c.Name = name;
    c.Keyfile = "unused";
    return core::NewClient(c, k);
  }
  void send(const std::string& subject) {
    auto c = client("bob", bob);
    core::ComposeOpts o;
    o.To = "alice";
    o.Subject = subject;
    o.Body = "Text";
    auto r = core::ComposeAndSend(ctx(), *c, bob, o);
    ASSERT_TRUE(r) << r.error().message();
  }

  testrelay::Relay relay;
  PrivateKey alice, bob;
};

TEST_F(Sync, PollDecodesNewMailMergesStateAndMovesTheCursor) {
  send("Erste");
  send("Zweite");
  LogCapture log;
  core::SyncState st;
  auto c = client("alice", alice);
  auto r = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->fresh.size(), 2u);
  EXPECT_EQ(r->fresh[0]->Subject, "Erste");
  EXPECT_EQ(r->fresh[1]->Subject, "Zweite");
  EXPECT_TRUE(r->firstPoll);
  EXPECT_EQ(r->balanceMsat, 1020 * 1000);
  EXPECT_EQ(st.cursor, 2);
  EXPECT_TRUE(log.has("neu: seq=1 msg=" + r->fresh[0]->MsgID.substr(0, 12) + "… subj=\"Erste\"")) << log.all();
  // Until they are accepted the mails are not held; then a second poll finds nothing new.
  EXPECT_TRUE(st.mails.empty());
  core::acceptMails(st, r->fresh);
  ASSERT_EQ(st.mails.size(), 2u);
  EXPECT_EQ(st.byID.count(r->fresh[1]->MsgID), 1u);

  send("Dritte");
  auto again = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->firstPoll);
  ASSERT_EQ(again->fresh.size(), 1u);
  EXPECT_EQ(again->fresh[0]->Subject, "Dritte");
  core::acceptMails(st, again->fresh);
  EXPECT_EQ(st.mails.front()->Subject, "Dritte");  // newest batch first
  EXPECT_EQ(st.cursor, 3);
}

TEST_F(Sync, FailedPollChangesNothing) {
  core::SyncState st;
  st.cursor = 7;
  st.balanceMsat = 42;
  // Nothing listens on port 1 of the loopback address.
  auto c = client("alice", alice, "http://127.0.0.1:1");
  auto r = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("inbox: ")) << r.error().message();
  EXPECT_EQ(st.cursor, 7);
  EXPECT_EQ(st.balanceMsat, 42);
  EXPECT_FALSE(st.firstLoad);
}

TEST(SyncBackoff, DoublesUpToFifteenMinutes) {
  const char* want[] = {"10s", "20s", "40s", "1m20s", "2m40s", "5m20s", "10m40s", "15m0s", "15m0s"};
  std::chrono::seconds d{0};
  for (const char* w : want) {
    d = core::nextBackoff(d);
    EXPECT_EQ(base::formatDuration(d), w);
  }
}

// Two devices of one account change the document at the same time: the second push
// meets a version conflict, pulls, merges and pushes again; nothing is lost.
TEST_F(Sync, ConcurrentPushesFromTwoDevicesMergeAndKeepEveryChange) {
  auto phone = client("alice", alice), laptop = client("alice", alice);
  core::SyncState a, b;
  ASSERT_TRUE(core::pollOnce(ctx(), *phone, alice, a));
  ASSERT_TRUE(core::pollOnce(ctx(), *laptop, alice, b));

  core::Contact x;
  x.ID = "00000000000000aa";
  x.Name = "Vom Telefon";
  a.doc.SaveContact(x);
  a.doc.MarkRead(std::string(64, '1'));
  core::Contact y;
  y.ID = "00000000000000bb";
  y.Name = "Vom Laptop";
  b.doc.SaveContact(y);
  b.doc.MarkDeleted(std::string(64, '2'));

  LogCapture log;
  ASSERT_TRUE(core::doPush(ctx(), *phone, alice, a));
  EXPECT_EQ(a.stateVersion, 1);
  ASSERT_TRUE(core::doPush(ctx(), *laptop, alice, b)) << log.all();
  EXPECT_TRUE(log.has("push conflict (attempt 1), pulling & merging…")) << log.all();
  EXPECT_TRUE(log.has("push ok: version 1 -> 2")) << log.all();
  EXPECT_EQ(b.stateVersion, 2);

  // The phone's next poll brings the laptop's change; both hold the same document.
  ASSERT_TRUE(core::pollOnce(ctx(), *phone, alice, a));
  EXPECT_EQ(a.doc, b.doc);
  EXPECT_EQ(a.doc.LiveContacts().size(), 2u);
  EXPECT_EQ(a.doc.Read.count(std::string(64, '1')), 1u);
  EXPECT_EQ(a.doc.Deleted.count(std::string(64, '2')), 1u);

  // And the relay's copy holds both too, as a third device sees it.
  core::SyncState fresh;
  ASSERT_TRUE(core::pollOnce(ctx(), *client("alice", alice), alice, fresh));
  EXPECT_EQ(fresh.doc, a.doc);
  EXPECT_EQ(fresh.stateVersion, 2);
}

TEST_F(Sync, PushErrorOtherThanConflictIsNotRetried) {
  // "409" in the address (a port like 40975 does it too) is not a conflict.
  for (const std::string url : {"http://127.0.0.1:1", "http://127.0.0.1:1/409"}) {
    SCOPED_TRACE(url);
    core::SyncState st;
    st.doc.MarkRead(std::string(64, '3'));
    LogCapture log;
    auto c = client("alice", alice, url);
    EXPECT_FALSE(core::doPush(ctx(), *c, alice, st));
    EXPECT_TRUE(log.has("push error: Put \"" + url + "/v1/state\": ")) << log.all();
    EXPECT_FALSE(log.has("push conflict")) << log.all();
    // The local document keeps the change for the next push.
    EXPECT_EQ(st.doc.Read.size(), 1u);
  }
}

}  // namespace

// The first page is decoded on two threads; the new mails and the log lines must
// still come in page order, with an undecodable entry logged in its place.
TEST_F(Sync, LargePageKeepsPageOrderInMailsAndLog) {
  ASSERT_EQ(relay.admin({"account", "topup", "bob", "5000"}).status, 0);  // postage of 150 mails
  auto bobClient = client("bob", bob);
  ASSERT_TRUE(bobClient->Auth(ctx()));
  const auto alicePub = cx1::crypto::PublicBytes(alice);
  constexpr int kMails = 150, kBroken = 77;  // seq 77 is sealed for the wrong key
  for (int i = 1; i <= kMails; i++) {
    cx1::envelope::Envelope env;
    base::randomBytes(env.MsgID.data(), env.MsgID.size());
    env.RecipientHash = cx1::crypto::Sha256(alicePub);
    base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
    ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());
    core::payload p;
    p.Subject = "M" + std::to_string(i);
    auto text = core::encodePayload(p);
    ASSERT_TRUE(text);
    const auto sealFor = i == kBroken ? cx1::crypto::PublicBytes(bob) : alicePub;
    auto box = cx1::crypto::EncryptForRecipient({sealFor}, base::asBytes(*text), ad);
    ASSERT_TRUE(box);
    env.SenderPubkey = cx1::crypto::PublicBytes(bob);
    env.Timestamp = 1700000000;
    env.PayloadCiphertext = std::move(box->Sealed);
    env.EphemeralPubkey = box->EphemeralPubkey;
    auto sig = cx1::crypto::SignEnvelope(env, bob);
    ASSERT_TRUE(sig);
    env.Signature.assign(sig->begin(), sig->end());
    auto sent = bobClient->SendRaw(ctx(), "alice", *env.MarshalBinary());
    ASSERT_TRUE(sent) << sent.error().message();
  }

  LogCapture log;
  core::SyncState st;
  auto r = core::pollOnce(ctx(), *client("alice", alice), alice, st);
  ASSERT_TRUE(r) << r.error().message();
  // The undecodable entry is recorded in its place, as an unreadable mail.
  ASSERT_EQ(r->fresh.size(), static_cast<std::size_t>(kMails));
  std::vector<std::string> want;
  for (int i = 1, k = 0; i <= kMails; i++) {
    if (i == kBroken) {
      want.push_back("decode seq=77: payload decrypt: ");
      EXPECT_EQ(r->fresh[k]->MsgID, "seq:77");
      EXPECT_TRUE(r->fresh[k]->DecodeError.starts_with("payload decrypt: ")) << r->fresh[k]->DecodeError;
      k++;
      continue;
    }
    EXPECT_EQ(r->fresh[k]->Subject, "M" + std::to_string(i));
    want.push_back("neu: seq=" + std::to_string(i) + " msg=" + r->fresh[k]->MsgID.substr(0, 12) + "… subj=\"M" +
                   std::to_string(i) + "\"");
    k++;
  }
  // The decode and new-mail lines in the order they were written.
  std::vector<std::string> got;
  std::string all = log.all();
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    for (const char* tag : {"neu: seq=", "decode seq="})
      if (auto p = line.find(tag); p != std::string::npos) got.push_back(line.substr(p));
    at = end + 1;
  }
  ASSERT_EQ(got.size(), want.size()) << all;
  for (std::size_t i = 0; i < want.size(); i++) EXPECT_TRUE(got[i].starts_with(want[i])) << got[i];
  EXPECT_EQ(st.cursor, kMails);
}
