// What the client takes from a relay that misbehaves: inbox pages it cannot read
// whole, entries of the wrong shape, blobs whose bytes are not what they are named
// by, and a profile that does not match the key it was asked for.
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "core/chunks.h"
#include "core/drive.h"
#include "core/mail.h"
#include "core/sync.h"
#include "tests/core/relay_fakes.h"
#include "tests/log_capture.h"
#include "tests/mail_fixture.h"

namespace {

using fakes::bg;
using fakes::errorText;
using fakes::Reply;
using fakes::Seen;

const cx1::crypto::PrivateKey& bobKey() {
  static const cx1::crypto::PrivateKey key = *core::LoadKeyFile(testdata::path("interop/keys/bob.pem"), "");
  return key;
}

// An inbox entry from bob to alice that decodes.
std::string entry(std::int64_t seq, const std::string& subject) {
  return mailfx::inboxEntryJSON(
      seq, *mailfx::envelope(bobKey(), cx1::crypto::PublicBytes(fakes::aliceKey()), mailfx::payloadJSON(subject)));
}

std::pair<std::int64_t, std::int64_t> afterAndLimit(const std::string& target) {
  std::int64_t after = -1, limit = -1;
  std::sscanf(target.c_str(), "/v1/inbox?after=%ld&limit=%ld", &after, &limit);
  return {after, limit};
}

// A relay whose inbox holds the given entries (seq → JSON text, or a body to send
// whenever the entry is on the page) and an empty state.
struct InboxRelay {
  fakes::ScriptedServer srv;
  std::unique_ptr<core::Client> c;
  std::map<std::int64_t, std::string> entries;
  // Answers for a page that holds this seq: the whole body, replacing the page.
  std::map<std::int64_t, std::function<std::string(std::int64_t limit)>> breaks;

  InboxRelay() : c(fakes::client(srv.url())) {
    srv.setScript([this](const Seen& s) -> Reply {
      if (s.target == "/v1/auth") return {200, R"({"token":"tok"})"};
      if (s.target == "/v1/state") return {200, R"({"version":0,"state_b64":""})"};
      if (s.target == "/v1/balance") return {200, R"({"balance_msat":0})"};
      auto [after, limit] = afterAndLimit(s.target);
      std::string list;
      std::int64_t n = 0;
      for (auto it = entries.upper_bound(after); it != entries.end() && n < limit; ++it, ++n) {
        if (auto b = breaks.find(it->first); b != breaks.end()) return {200, b->second(limit)};
        list += (n ? "," : "") + it->second;
      }
      const std::int64_t next = entries.empty() ? 1 : entries.rbegin()->first + 1;
      return {200, base::format(R"({"messages":[%s],"next_seq":%d})", list, next)};
    });
  }
  std::vector<std::string> inboxTargets() const {
    std::vector<std::string> out;
    for (const auto& s : srv.requests())
      if (s.target.starts_with("/v1/inbox")) out.push_back(s.target);
    return out;
  }
};

std::vector<std::string> listed(const std::vector<std::shared_ptr<const core::Mail>>& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m->unreadable() ? m->MsgID + " " + m->DecodeError : m->Subject);
  return out;
}

// Entry 3 breaks every page it is on (the answer is cut off in the middle of it).
// The client halves the page down to one entry, reads the rest around it, and
// records entry 3 itself as unreadable instead of asking for it forever.
TEST(InboxPaging, PageThatCannotBeReadShrinksToOneEntryAndTheBrokenEntryIsSteppedPast) {
  InboxRelay relay;
  for (int i = 1; i <= 5; i++) relay.entries[i] = entry(i, "M" + std::to_string(i));
  relay.breaks[3] = [&](std::int64_t) { return R"({"messages":[{"seq":3,"msg_id_b64":"","envelope_b64":"QUJD)"; };
  testlog::LogCapture log;
  core::SyncState st;
  auto r = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(r) << r.error().message();
  auto got = listed(r->fresh);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "M1");
  EXPECT_EQ(got[1], "M2");
  EXPECT_TRUE(got[2].starts_with("seq:3 Eintrag nicht lesbar: inbox decode: ")) << got[2];
  EXPECT_EQ(got[3], "M4");
  EXPECT_EQ(got[4], "M5");
  EXPECT_EQ(st.cursor, 5);
  // 1000, 500, … 1 entries after 0; then one at a time, since a page of one is full.
  auto targets = relay.inboxTargets();
  ASSERT_GE(targets.size(), 11u);
  EXPECT_EQ(targets[0], "/v1/inbox?after=0&limit=1000");
  EXPECT_EQ(targets[9], "/v1/inbox?after=0&limit=1");
  EXPECT_EQ(targets.back(), "/v1/inbox?after=5&limit=1");
  EXPECT_TRUE(log.has("WARN: inbox nach seq=0 mit limit 1000 nicht lesbar (inbox decode: ")) << log.all();
  EXPECT_TRUE(log.has("decode seq=3: Eintrag nicht lesbar: ")) << log.all();

  // The next poll asks after entry 5 and finds nothing; entry 3 is not asked for again.
  auto again = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->fresh.empty());
  EXPECT_EQ(relay.inboxTargets().back(), "/v1/inbox?after=5&limit=100");
}

// An entry larger than the client's 64 MiB read limit: the page of one is cut at
// the limit, and the entry is recorded as too large.
TEST(InboxPaging, EntryAloneOverTheReadLimitIsRecordedAsTooLarge) {
  InboxRelay relay;
  relay.entries[1] = entry(1, "davor");
  relay.entries[2] = "";
  relay.entries[3] = entry(3, "danach");
  const std::string huge = R"({"messages":[{"seq":2,"envelope_b64":")" + std::string((64u << 20) + 4096, 'A') + "\"}]}";
  relay.breaks[2] = [&](std::int64_t limit) {
    return limit == 1 ? huge : std::string(R"({"messages":[{"seq":2,"envelope_b64":"AAAA)");
  };
  core::SyncState st;
  auto r = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listed(r->fresh), (std::vector<std::string>{"davor", "seq:2 Eintrag größer als 64 MiB", "danach"}));
  EXPECT_EQ(st.cursor, 3);
}

// An entry of the wrong shape is recorded with the reason; the page around it is
// read as it is, with no second request.
TEST(InboxPaging, EntryOfTheWrongShapeIsRecordedWithoutShrinkingThePage) {
  InboxRelay relay;
  relay.entries[1] = entry(1, "eins");
  relay.entries[2] = R"({"seq":2,"envelope_b64":42})";
  relay.entries[3] = entry(3, "drei");
  core::SyncState st;
  auto r = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listed(r->fresh),
            (std::vector<std::string>{"eins",
                                      "seq:2 inbox entry: json: cannot unmarshal number 42 into "
                                      "InboxMessage.envelope_b64 of type string",
                                      "drei"}));
  EXPECT_EQ(relay.inboxTargets(), std::vector<std::string>{"/v1/inbox?after=0&limit=1000"});
}

// A full page is followed by the next one in the same poll.
TEST(InboxPaging, FullPagesArePagedToTheEnd) {
  InboxRelay relay;
  for (int i = 1; i <= 250; i++) relay.entries[i] = entry(i, "M" + std::to_string(i));
  core::SyncState st;
  st.cursor = 0;
  auto first = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(first);
  core::acceptMails(st, first->fresh);
  for (int i = 251; i <= 460; i++) relay.entries[i] = entry(i, "M" + std::to_string(i));
  auto r = core::pollOnce(bg(), *relay.c, fakes::aliceKey(), st);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->fresh.size(), 210u);
  EXPECT_EQ(r->fresh.back()->Subject, "M460");
  EXPECT_EQ(st.cursor, 460);
  auto t = relay.inboxTargets();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1], "/v1/inbox?after=250&limit=100");
  EXPECT_EQ(t[2], "/v1/inbox?after=350&limit=100");
  EXPECT_EQ(t[3], "/v1/inbox?after=450&limit=100");
}

std::string hexSha(const std::string& data) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(data))); }

// Blobs are named by their digest: a relay that cuts one short or hands out
// another is refused, for plain blobs, chunks and manifests alike.
TEST(BlobDigest, TruncatedAndSwappedContentIsRefused) {
  const std::string good = "der echte Inhalt";
  const std::string other = "ein anderer Inhalt";
  struct Case {
    std::string name, served;
    bool ok;
  } cases[] = {
      {"intact", good, true},
      {"truncated", good.substr(0, 7), false},
      {"swapped", other, false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::ScriptedServer srv([&](const Seen&) { return Reply{200, tc.served}; });
    auto c = fakes::client(srv.url());
    // Upper-case digits name the same blob.
    std::string upper = hexSha(good);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& sha : {hexSha(good), upper}) {
      auto r = c->Blob(bg(), sha);
      if (tc.ok) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(base::toString(*r), good);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(core::ErrBlobDigest)) << r.error().message();
        EXPECT_EQ(r.error().message(), base::format("blob %q: content does not match its digest (%d bytes, sha256 %s)",
                                                    sha, tc.served.size(), hexSha(tc.served)));
      }
    }
  }
}

TEST(BlobDigest, DriveDownloadRefusesASwappedChunkOrManifest) {
  const std::string chunk = std::string(100, 'x');
  core::Manifest m;
  m.Size = 100;
  m.Chunks = {hexSha(chunk)};
  const std::string manifest = *core::ManifestBytes(m);
  for (const char* swap : {"chunk", "manifest"}) {
    SCOPED_TRACE(swap);
    fakes::ScriptedServer srv([&](const Seen& s) {
      if (s.target == "/v1/blob/" + hexSha(manifest))
        return Reply{200, std::string(swap) == "manifest" ? R"({"v":1,"size":100,"chunks":[]})" : manifest};
      return Reply{200, std::string(swap) == "chunk" ? std::string(100, 'y') : chunk};
    });
    auto c = fakes::client(srv.url());
    core::StateDoc doc = core::EmptyDoc();
    core::DriveEntry e;
    e.ID = "f1";
    e.Kind = "f";
    e.Name = "datei";
    e.Msha = hexSha(manifest);
    doc.Files[e.ID] = e;
    std::mutex mu;
    auto r = core::DownloadFile(bg(), *c, fakes::aliceKey(), doc, mu, "f1", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrBlobDigest)) << r.error().message();
  }
}

// Asked by the start of a key, the profile must carry a key with that start.
TEST(Profile, KeyPrefixMustStartTheAnsweredKey) {
  const std::string key = base::hexEncode(cx1::crypto::PublicBytes(bobKey()));
  struct Case {
    std::string asked;
    bool ok;
  } cases[] = {
      {key.substr(0, 12), true},
      {"ABCDEF012345", false},  // the relay answered with bob's key for someone else's prefix
      {"bob", true},            // a name: the key is taken as the relay gives it
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.asked);
    fakes::ScriptedServer srv([&](const Seen&) { return Reply{200, R"({"pubkey":")" + key + R"(","postage_sats":1})"}; });
    auto c = fakes::client(srv.url());
    auto p = c->Profile(bg(), tc.asked);
    EXPECT_EQ(static_cast<bool>(p), tc.ok) << errorText(p);
    if (!tc.ok) {
      EXPECT_EQ(p.error().message(), base::format("profile: key %q does not start with %q", key, tc.asked));
    }
  }
}

}  // namespace
