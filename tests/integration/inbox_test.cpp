// Every mail gets through, against a real tovra-relay: undecodable entries do not
// stop the inbox, long inboxes are paged to their end, pages stay under the relay's
// byte cap, and a reply addressed by the start of the sender's key arrives.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/mail.h"
#include "core/mailstore.h"
#include "core/send.h"
#include "core/sync.h"
#include "tests/log_capture.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"
#include "tests/mail_fixture.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;
using testlog::LogCapture;

const std::string kCli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";

PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }
std::string pubHex(const PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

base::Context ctx() {
  static auto c = base::Context::background().withTimeout(600s);
  return c.first;
}

// How a crafted envelope goes wrong for its recipient.
enum class Fault { None, WrongKey, NotJSON };

class Inbox : public ::testing::Test {
 protected:
  Inbox() : alice(key("alice.pem")), bob(key("bob.pem")) {}
  void SetUp() override {
    relay.addAccount("alice", pubHex(alice), 1000, 1);
    relay.addAccount("bob", pubHex(bob), 100000, 1);
    bobClient = client("bob", bob);
    ASSERT_TRUE(bobClient->Auth(ctx()));
  }
  std::shared_ptr<core::Client> client(const std::string& name, const PrivateKey& k) {
    core::Config c;
    c.Relay = relay.url();
    c.Name = name;
    c.Keyfile = "unused";
    return core::NewClient(c, k);
  }
  // A mail from bob to alice, correctly signed (the relay takes it); with a fault
  // alice cannot decode it: sealed for bob's key, or a payload that is not JSON.
  void sendRaw(const std::string& subject, Fault fault = Fault::None, const std::string& body = "Text") {
    const auto alicePub = cx1::crypto::PublicBytes(alice);
    const std::string text = fault == Fault::NotJSON ? "kein JSON" : mailfx::payloadJSON(subject, body);
    const auto sealFor = fault == Fault::WrongKey ? cx1::crypto::PublicBytes(bob) : alicePub;
    auto env = mailfx::envelope(bob, alicePub, text, sealFor);
    ASSERT_TRUE(env) << env.error().message();
    auto sent = bobClient->SendRaw(ctx(), "alice", *env);
    ASSERT_TRUE(sent) << sent.error().message();
  }
  std::string config(const std::string& name, const std::string& keyfile) {
    core::Config c;
    c.Relay = relay.url();
    c.Name = name;
    // A private copy: the shared vectors may be readable by everyone, which
    // earns a warning on stderr that the tests below would read as output.
    c.Keyfile = relay.dir() + "/" + keyfile;
    if (!std::filesystem::exists(c.Keyfile)) {
      std::filesystem::copy_file(testdata::path("interop/keys/" + keyfile), c.Keyfile);
      std::filesystem::permissions(c.Keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    c.path = relay.dir() + "/" + name + ".json";
    EXPECT_TRUE(c.Save());
    return c.path;
  }

  testrelay::Relay relay;
  PrivateKey alice, bob;
  std::shared_ptr<core::Client> bobClient;
};

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
  return n;
}

std::vector<std::string> subjects(const std::vector<std::shared_ptr<const core::Mail>>& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m->unreadable() ? "<" + m->MsgID + ">" : m->Subject);
  return out;
}

// 100 entries that cannot be decoded used to hold the cursor: every poll fetched
// the same 100 (limit 100 after the first poll) and no later mail ever came.
TEST_F(Inbox, UndecodableEntriesAreRecordedOnceAndTheNextMailArrives) {
  auto c = client("alice", alice);
  core::SyncState st;
  sendRaw("Vorher");
  auto first = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(first) << first.error().message();
  core::acceptMails(st, first->fresh);
  ASSERT_EQ(st.cursor, 1);

  for (int i = 0; i < 100; i++) sendRaw("kaputt", i % 2 ? Fault::WrongKey : Fault::NotJSON);
  sendRaw("Danach");

  LogCapture log;
  auto r = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(r) << r.error().message();
  core::acceptMails(st, r->fresh);
  ASSERT_EQ(r->fresh.size(), 101u);
  EXPECT_EQ(r->fresh.back()->Subject, "Danach");
  EXPECT_EQ(st.cursor, 102);
  for (int i = 0; i < 100; i++) {
    const auto& m = *r->fresh[static_cast<std::size_t>(i)];
    ASSERT_TRUE(m.unreadable()) << i;
    EXPECT_EQ(m.MsgID, "seq:" + std::to_string(i + 2));
    EXPECT_EQ(m.Seq, i + 2);
    EXPECT_TRUE(m.DecodeError.starts_with(i % 2 ? "payload decrypt: " : "payload json: ")) << m.DecodeError;
  }
  EXPECT_EQ(countOf(log.all(), "decode seq="), 100) << log.all();
  EXPECT_EQ(countOf(log.all(), "(als nicht lesbar vermerkt)"), 100);

  // Recorded once: the next poll fetches none of them again and logs nothing.
  LogCapture quiet;
  sendRaw("Später");
  auto again = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(subjects(again->fresh), std::vector<std::string>{"Später"});
  EXPECT_EQ(countOf(quiet.all(), "decode seq="), 0) << quiet.all();
}

// The mail store: a second start decodes what the first kept and asks the relay
// only for what came later; a store filled from another relay at the same
// address (a relay set up anew) is noticed and rebuilt, not trusted.
TEST_F(Inbox, StoredMailsAreShownAndOnlyNewOnesFetchedUnlessTheRelayChanged) {
  const std::string path = relay.dir() + "/store/alice.mail.sqlite";
  auto c = client("alice", alice);
  sendRaw("Eins");
  sendRaw("Zwei");
  {
    core::SyncState st;
    st.store = *core::MailStore::Open(path, core::MailStoreOwner(alice));
    auto r = core::pollOnce(ctx(), *c, alice, st);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(subjects(r->fresh), (std::vector<std::string>{"Eins", "Zwei"}));
  }
  sendRaw("Drei");
  {
    LogCapture log;
    core::SyncState st;
    st.store = *core::MailStore::Open(path, core::MailStoreOwner(alice));
    auto kept = core::loadStoredMails(st, alice);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(subjects(*kept), (std::vector<std::string>{"Eins", "Zwei"}));
    core::acceptMails(st, *kept);
    auto r = core::pollOnce(ctx(), *c, alice, st);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->storeReset);
    EXPECT_EQ(subjects(r->fresh), std::vector<std::string>{"Drei"});
    EXPECT_EQ(st.cursor, 3);
    EXPECT_EQ(countOf(log.all(), "neu: seq="), 1) << log.all();
  }

  // Another relay now answers at the store's address, with an inbox of its own.
  testrelay::Relay other;
  other.addAccount("alice", pubHex(alice), 1000, 1);
  other.addAccount("bob", pubHex(bob), 100000, 1);
  core::Config oc;
  oc.Relay = other.url();
  oc.Name = "bob";
  auto otherBob = core::NewClient(oc, bob);
  ASSERT_TRUE(otherBob->Auth(ctx()));
  for (const char* subject : {"Anders 1", "Anders 2", "Anders 3", "Anders 4"}) {
    auto env = mailfx::envelope(bob, cx1::crypto::PublicBytes(alice), mailfx::payloadJSON(subject, "x"));
    ASSERT_TRUE(env);
    ASSERT_TRUE(otherBob->SendRaw(ctx(), "alice", *env));
  }
  oc.Name = "alice";
  auto otherAlice = core::NewClient(oc, alice);
  core::SyncState st;
  st.store = *core::MailStore::Open(path, core::MailStoreOwner(alice));
  auto kept = core::loadStoredMails(st, alice);
  ASSERT_TRUE(kept);
  core::acceptMails(st, *kept);
  LogCapture log;
  auto r = core::pollOnce(ctx(), *otherAlice, alice, st);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->storeReset);
  EXPECT_NE(log.all().find("Mail-Ablage passt nicht zum Relay"), std::string::npos) << log.all();
  EXPECT_EQ(subjects(r->fresh), (std::vector<std::string>{"Anders 1", "Anders 2", "Anders 3", "Anders 4"}));
  EXPECT_TRUE(st.mails.empty());
  auto left = st.store->Load();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 4u);
  EXPECT_EQ(*st.store->Cursor(), 4);
}

// 1001 mails: the CLI lists and reads every one, the 1001st included.
TEST_F(Inbox, ThousandAndOneMailsAreListedAndReadableInTheCli) {
  for (int i = 1; i <= 1001; i++) sendRaw("Mail " + std::to_string(i));
  const std::string cfg = config("alice", "alice.pem");
  auto inbox = testproc::run({kCli, "--config", cfg, "inbox", "--json"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_EQ(inbox.err, "");  // no warning: nothing was out of reach
  auto list = nlohmann::json::parse(inbox.out);
  ASSERT_EQ(list.size(), 1001u);
  EXPECT_EQ(list[0]["subject"], "Mail 1001");  // newest first
  EXPECT_EQ(list[0]["seq"], 1001);
  EXPECT_EQ(list[1000]["subject"], "Mail 1");

  auto text = testproc::run({kCli, "--config", cfg, "inbox"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(countOf(text.out, "\n"), 1001);

  auto read = testproc::run({kCli, "--config", cfg, "read", list[0]["msg_id"].get<std::string>()});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(read.out.starts_with("Betreff: Mail 1001\n")) << read.out;
}

// Large mails: the relay ends a page early rather than let it grow past its byte
// cap, and the client pages on until it has every entry.
TEST_F(Inbox, PageOverTheByteCapComesBackShortAndEveryEntryIsRead) {
  // About 60 KB of body each, some 82 KB per entry in base64: 60 of them are well
  // over the relay's 4 MiB page.
  const std::string body = base::hexEncode(base::randomBytes(30000));
  constexpr int kMails = 60;
  for (int i = 1; i <= kMails; i++) sendRaw("Groß " + std::to_string(i), Fault::None, body);

  auto c = client("alice", alice);
  auto page = c->Inbox(ctx(), 0, 1000);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_GT(page->Messages.size(), 10u);
  EXPECT_LT(page->Messages.size(), static_cast<std::size_t>(kMails));
  EXPECT_EQ(page->NextSeq, kMails + 1);

  core::SyncState st;
  auto r = core::pollOnce(ctx(), *c, alice, st);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->fresh.size(), static_cast<std::size_t>(kMails));
  for (int i = 0; i < kMails; i++) {
    EXPECT_EQ(r->fresh[static_cast<std::size_t>(i)]->Subject, "Groß " + std::to_string(i + 1));
    EXPECT_EQ(r->fresh[static_cast<std::size_t>(i)]->Body, body);
  }
  EXPECT_EQ(st.cursor, kMails);
  EXPECT_FALSE(r->more);
}

// A reply goes to the start of the sender's key; the relay finds the account that
// holds it.
TEST_F(Inbox, ReplyAddressedByTheSendersKeyPrefixArrives) {
  sendRaw("Frage");
  auto a = client("alice", alice);
  core::SyncState st;
  auto r = core::pollOnce(ctx(), *a, alice, st);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->fresh.size(), 1u);
  const std::string to = r->fresh[0]->SenderShort;
  ASSERT_EQ(to.size(), 12u);

  auto prof = a->Profile(ctx(), to);
  ASSERT_TRUE(prof) << prof.error().message();
  EXPECT_EQ(prof->Pubkey, pubHex(bob));
  // In capitals, and the whole key, too.
  std::string upper = to;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(a->Profile(ctx(), upper));
  EXPECT_TRUE(a->Profile(ctx(), pubHex(bob)));

  core::ComposeOpts o;
  o.To = to;
  o.Subject = "Re: Frage";
  o.Body = "Antwort";
  auto sent = core::ComposeAndSend(ctx(), *a, alice, o);
  ASSERT_TRUE(sent) << sent.error().message();

  core::SyncState bobSt;
  auto got = core::pollOnce(ctx(), *bobClient, bob, bobSt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(subjects(got->fresh), std::vector<std::string>{"Re: Frage"});

  // A prefix no key has, and one too short to be a key prefix, find nobody.
  std::string other = pubHex(bob).substr(0, 12);
  other[11] = other[11] == '0' ? '1' : '0';
  if (!pubHex(alice).starts_with(other)) {
    auto none = a->Profile(ctx(), other);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find(": 404 "), std::string::npos) << none.error().message();
  }
  EXPECT_FALSE(a->Profile(ctx(), to.substr(0, 11)));
}

TEST_F(Inbox, AccountNamedLikeAKeyPrefixCannotBeCreated) {
  const std::string bobPrefix = pubHex(bob).substr(0, 12);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {bobPrefix, false},          // would take the replies meant for bob
      {"0123456789abcdef", false},  // any 12 or more hex digits
      {"0123456789a", true},        // 11 digits are a name
      {"cafe-0123456789", true},    // not hex throughout
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = relay.admin({"account", "add", tc.name, "--pubkey", pubHex(PrivateKey::Generate()), "--balance-sats", "10",
                          "--postage-sats", "1"});
    EXPECT_EQ(o.status == 0, tc.ok) << o.out << o.err;
    if (!tc.ok) {
      EXPECT_NE(o.err.find("looks like the start of a public key"), std::string::npos) << o.err;
    }
  }
  // The prefix still means bob.
  auto prof = client("alice", alice)->Profile(ctx(), bobPrefix);
  ASSERT_TRUE(prof) << prof.error().message();
  EXPECT_EQ(prof->Pubkey, pubHex(bob));
}

}  // namespace
