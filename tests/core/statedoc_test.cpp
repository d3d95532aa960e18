/*
 * Tests the synced state document: its stamp rule, the draft, sent, contact, file and mark
 * operations with their tombstones and caps, the JSON writer, the lenient reader, and sealing to
 * an account key. A fake clock is swapped in through core::setClock so every stamp is predictable,
 * and FixedClock puts the previous clock back when each test ends. The single-pass reader is
 * checked against the DOM reader on fixed, random and randomly damaged texts. Shared interop
 * vectors from testdata fix the expected JSON text, sealed blobs and error texts.
 */
#include "core/statedoc.h"

#include <gtest/gtest.h>

// Records are built with designated initializers that leave the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <random>
#include <string>

#include "base/encoding.h"
#include "core/statedoc_read.h"
#include "tests/testdata.h"

namespace core {
// Failures show the document as its JSON text.
inline void PrintTo(const StateDoc& d, std::ostream* os) { *os << MarshalDoc(d); }
}  // namespace core

namespace {

using core::Contact;
using core::Draft;
using core::SentItem;
using core::StateDoc;

// The time fakeNow reports; tests may also assign it mid-test to move the clock, as the draft cap
// test does between saves.
std::int64_t gNow = 1000;
std::int64_t fakeNow() { return gNow; }

// Puts the document clock at a fixed time for one test.
class FixedClock {
 public:
  // setClock hands back the clock it replaced, which prev_ keeps; gNow is set only after the swap.
  explicit FixedClock(std::int64_t now) : prev_(core::setClock(&fakeNow)) { gNow = now; }
  // Restoring here keeps tests that construct no FixedClock, such as SystemClockIsTheDefault, on
  // the clock that was active before.
  ~FixedClock() { core::setClock(prev_); }

 private:
  // The clock that was in effect before this object was built.
  core::Clock prev_;
};

// Ts keeps its default, so SaveDraft treats the draft as new unless a stored draft has the same
// ID.
Draft draft(std::string id, std::string body = "text") {
  Draft d;
  d.ID = std::move(id);
  d.To = "bob";
  d.Subject = "s";
  d.Body = std::move(body);
  return d;
}

// Bytes is fixed at 7, so the JSON checks can look for the body member right before "bytes":7.
SentItem sent(std::string id, std::int64_t ts, std::string body = "b") {
  SentItem s;
  s.MsgID = std::move(id);
  s.Ts = ts;
  s.To = "bob";
  s.Body = std::move(body);
  s.Bytes = 7;
  return s;
}

// Keeps stored order, so order assertions compare plain string lists.
std::vector<std::string> draftIDs(const std::vector<Draft>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.ID);
  return out;
}

// ---- timestamps ----

TEST(ReStamp, StrictlyIncreasesWhateverTheClockSays) {
  // The expected values follow max(now, old) + 1: old 0 gives 1001, old 1001 gives 1002, and old
  // 5000 gives 5001 even though the clock reads 1000.
  FixedClock clock(1000);
  EXPECT_EQ(core::reStamp(0), 1001);     // new record
  EXPECT_EQ(core::reStamp(1000), 1001);  // saved earlier this second
  EXPECT_EQ(core::reStamp(1001), 1002);  // saved twice in one second
  EXPECT_EQ(core::reStamp(5000), 5001);  // another device's clock runs ahead
}

TEST(ReStamp, SystemClockIsTheDefault) {
  // Reading the real time before and after the call allows for a second boundary being crossed in
  // between.
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t ts = core::reStamp(0);
  std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(ts, before + 1);
  EXPECT_LE(ts, after + 1);
}

// ---- drafts ----

TEST(Drafts, SavingAgainRestampsAndReplacesInPlace) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  doc.SaveDraft(draft("a", "one"));
  doc.SaveDraft(draft("b"));
  Draft again = draft("a", "two");
  again.Ts = 42;  // ignored
  // The stored a has Ts 1001, so the new stamp is max(1000, 1001) + 1 = 1002, and a moves behind b
  // (1001) instead of keeping its first slot.
  doc.SaveDraft(again);
  ASSERT_EQ(doc.Drafts.size(), 2u);
  EXPECT_EQ(draftIDs(doc.Drafts), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(doc.Drafts[0].Ts, 1001);
  EXPECT_EQ(doc.Drafts[1].Ts, 1002);  // same second, still one greater
  EXPECT_EQ(doc.Drafts[1].Body, "two");
}

TEST(Drafts, ClockBehindAStoredDraft) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  Draft d = draft("x");
  d.Ts = 5000;
  // Pushed directly, past SaveDraft, so the stored stamp can lie ahead of the clock, like a draft
  // synced from a device whose clock runs fast.
  doc.Drafts.push_back(d);
  doc.SaveDraft(draft("x", "new"));
  ASSERT_EQ(doc.Drafts.size(), 1u);
  EXPECT_EQ(doc.Drafts[0].Ts, 5001);
}

TEST(Drafts, DeleteLeavesTombstoneAndLiveDraftsSkipsIt) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  doc.SaveDraft(draft("a"));
  doc.SaveDraft(draft("b"));
  // a already has Ts 1001, so its tombstone gets 1002; "never" has no record and gets 1000 + 1.
  doc.DelDraft("a");
  doc.DelDraft("never");  // unknown id: a tombstone at now + 1
  ASSERT_EQ(doc.Drafts.size(), 3u);
  // b and the tombstone of never share Ts 1001; the later save sorts after.
  EXPECT_EQ(doc.Drafts[0].ID, "b");
  // A tombstone keeps only the ID and the new stamp, empties the three text fields and sets the
  // last field to 1.
  EXPECT_EQ(doc.Drafts[1], (Draft{"never", 1001, "", "", "", 1}));
  EXPECT_EQ(doc.Drafts[2], (Draft{"a", 1002, "", "", "", 1}));
  EXPECT_EQ(draftIDs(doc.LiveDrafts()), (std::vector<std::string>{"b"}));
  // The revived a is stamped max(1000, 1002) + 1 = 1003 and has its mark cleared, so LiveDrafts
  // lists it again after b.
  doc.SaveDraft(draft("a", "back"));  // saving clears the tombstone
  EXPECT_EQ(draftIDs(doc.LiveDrafts()), (std::vector<std::string>{"b", "a"}));
}

TEST(Drafts, CapKeepsNewestThirtyTombstonesIncluded) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  for (int i = 0; i < 30; i++) {
    // Saves are 10 seconds apart, so d0 through d29 get the distinct stamps 1001, 1011, … 1291.
    gNow = 1000 + 10 * i;
    doc.SaveDraft(draft("d" + std::to_string(i)));
  }
  gNow = 2000;
  doc.SaveDraft(draft("d30"));  // the 31st pushes out d0, the oldest
  ASSERT_EQ(doc.Drafts.size(), 30u);
  EXPECT_EQ(doc.Drafts.front().ID, "d1");
  EXPECT_EQ(doc.Drafts.back().ID, "d30");
  // The tombstone is stamped 2001, the same as d30, and sorts after it; it counts toward the cap,
  // so the oldest record, the live d1, is dropped.
  doc.DelDraft("unknown");  // a tombstone pushes out the live d1
  ASSERT_EQ(doc.Drafts.size(), 30u);
  EXPECT_EQ(doc.Drafts.front().ID, "d2");
  EXPECT_EQ(doc.LiveDrafts().size(), 29u);
  // After both trims Drafts stays in non-decreasing Ts order, so the front holds the oldest
  // records.
  for (std::size_t i = 1; i < doc.Drafts.size(); i++) EXPECT_LE(doc.Drafts[i - 1].Ts, doc.Drafts[i].Ts);
}

// ---- sent items ----

TEST(Sent, NewestFirstAndSameMsgIDReplaced) {
  // AddSent keeps the caller's Ts as given (see the check on m1 below), so this test needs no
  // fixed clock.
  StateDoc doc = core::EmptyDoc();
  doc.AddSent(sent("m1", 10));
  doc.AddSent(sent("m2", 30));
  doc.AddSent(sent("m3", 20));
  doc.AddSent(sent("m4", 20));  // equal Ts: the new item stays in front
  ASSERT_EQ(doc.Sent.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& s : doc.Sent) ids.push_back(s.MsgID);
  // The list is newest first by Ts: m2 (30), then m4 and m3 (both 20) with the later add in front,
  // then m1 (10).
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m4", "m3", "m1"}));

  // The item with the same MsgID is replaced, so the count stays 4; its Ts of 5 is now the lowest,
  // so it sits at the back.
  doc.AddSent(sent("m1", 5, "replaced"));
  ASSERT_EQ(doc.Sent.size(), 4u);
  EXPECT_EQ(doc.Sent.back(), sent("m1", 5, "replaced"));  // Ts stored unchanged
  // Nothing here deletes a sent item, so LiveSent returns the whole list in the same order.
  EXPECT_EQ(doc.LiveSent(), doc.Sent);
}

TEST(Sent, CapDropsTheOldest) {
  StateDoc doc = core::EmptyDoc();
  // Ts rises from 101 to 251, so each new item goes to the front; the 151st add pushes the count
  // past 150 and m1, the oldest, is dropped.
  for (int i = 1; i <= 151; i++) doc.AddSent(sent("m" + std::to_string(i), 100 + i));
  ASSERT_EQ(doc.Sent.size(), 150u);
  EXPECT_EQ(doc.Sent.front().MsgID, "m151");
  EXPECT_EQ(doc.Sent.back().MsgID, "m2");
}

TEST(Sent, BodyCutAtTwoThousandBytes) {
  struct Case {
    std::string name;
    std::string body;
    std::string stored;      // Body after AddSent
    std::string jsonMember;  // what MarshalDoc writes for it ("" = no "body" key)
  };
  std::string a2000(2000, 'a');
  std::string a1999(1999, 'a');
  std::vector<Case> cases = {
      {"2001 bytes", a2000 + "b", a2000, "\"body\":\"" + a2000 + "\""},
      {"2000 bytes", a2000, a2000, "\"body\":\"" + a2000 + "\""},
      {"empty", "", "", ""},
      // the 2000th byte starts "ü" (C3 BC): the lone lead byte is written as U+FFFD
      {"split char", a1999 + "\xC3\xBC" + "x", a1999 + "\xC3", "\"body\":\"" + a1999 + "\uFFFD\""},
  };
  // The limit counts bytes, not characters, so a cut can fall inside a character; "split char"
  // keeps the lone lead byte, and only the writer turns it into U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateDoc doc = core::EmptyDoc();
    doc.AddSent(sent("m", 1, c.body));
    EXPECT_EQ(doc.Sent[0].Body, c.stored);
    std::string json = core::MarshalDoc(doc);
    // An empty body leaves out the "body" key, so the empty subject comes straight before
    // "bytes":7.
    if (c.jsonMember.empty()) {
      EXPECT_EQ(json.find("\"body\""), std::string::npos) << json;
      EXPECT_NE(json.find("\"subject\":\"\",\"bytes\":7"), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find(c.jsonMember + ",\"bytes\":7"), std::string::npos);
    }
  }
}

// ---- contacts and files ----

TEST(Contacts, DisplayRules) {
  struct Case {
    Contact c;
    std::string want;
  };
  // The expected order is Name, then Given, then the first 12 bytes of Pubkey plus an ellipsis
  // when Pubkey has at least 12 bytes, then ID; an 11-byte key falls through to ID.
  std::vector<Case> cases = {
      {{.ID = "id1", .Name = "Name", .Given = "Given", .Pubkey = "0123456789abcdef"}, "Name"},
      {{.ID = "id1", .Given = "Given", .Pubkey = "0123456789abcdef"}, "Given"},
      {{.ID = "id1", .Pubkey = "0123456789ab"}, "0123456789ab\u2026"},
      {{.ID = "id1", .Pubkey = "0123456789abcdef"}, "0123456789ab\u2026"},
      {{.ID = "id1", .Pubkey = "0123456789a"}, "id1"},
      {{.ID = "id1"}, "id1"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::ContactDisplay(c.c), c.want);
}

TEST(Contacts, LiveContactsSortByBytesAndSkipTombstones) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  doc.SaveContact({.ID = "1", .Name = "anna"});
  doc.SaveContact({.ID = "2", .Name = "Zoe"});
  // In byte order, uppercase ASCII comes before lowercase and the C3 lead byte comes after both,
  // so the expected list is Bert, Zoe, anna and then the Ä name.
  doc.SaveContact({.ID = "3", .Name = "\xC3\x84gidius"});  // Ä: after all ASCII letters
  doc.SaveContact({.ID = "4", .Given = "Bert"});
  // The deleted contact is left out of LiveContacts, and Bert, who has only a Given name, still
  // sorts by his display name.
  doc.SaveContact({.ID = "5", .Name = "gone"});
  doc.DelContact("5");
  std::vector<std::string> names;
  for (const auto& c : doc.LiveContacts()) names.push_back(core::ContactDisplay(c));
  EXPECT_EQ(names, (std::vector<std::string>{"Bert", "Zoe", "anna", "\xC3\x84gidius"}));
}

TEST(Contacts, SortIsStableForEqualNames) {
  std::vector<Contact> v = {{.ID = "b", .Name = "x"}, {.ID = "a", .Name = "x"}, {.ID = "c", .Name = "A"}};
  core::sortContactsByName(v);
  // "A" sorts before "x", and b and a share the name "x" but keep their input order, so the sort
  // must be stable.
  EXPECT_EQ(v[0].ID, "c");
  EXPECT_EQ(v[1].ID, "b");
  EXPECT_EQ(v[2].ID, "a");
}

TEST(Contacts, DeleteThenSaveAgain) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  doc.SaveContact({.ID = "c", .Name = "Old", .Email = "old@x"});
  // The contact was saved at 1001, so the tombstone gets 1002, and Name and Email are cleared.
  doc.DelContact("c");
  EXPECT_EQ(doc.Contacts["c"], (Contact{.ID = "c", .Ts = 1002, .Gone = 1}));
  EXPECT_TRUE(doc.LiveContacts().empty());
  // The Ts of 7 and Gone of 1 passed in are ignored: the stamp comes from the stored 1002, giving
  // 1003, and Gone is reset to 0.
  doc.SaveContact({.ID = "c", .Ts = 7, .Gone = 1, .Name = "New", .Note = "n"});
  EXPECT_EQ(doc.Contacts["c"], (Contact{.ID = "c", .Ts = 1003, .Gone = 0, .Name = "New", .Note = "n"}));
  EXPECT_EQ(doc.LiveContacts().size(), 1u);
  // An unknown ID still gets a tombstone, stamped now + 1 = 1001.
  doc.DelContact("unknown");
  EXPECT_EQ(doc.Contacts["unknown"].Ts, 1001);
}

TEST(Files, SaveDeleteAndRevive) {
  FixedClock clock(1000);
  StateDoc doc = core::EmptyDoc();
  core::DriveEntry f{.ID = "f1", .Ts = 99, .Gone = 1, .Name = "a.txt", .Kind = "f", .Size = 70, .SizePlain = 10,
                     .Mime = "text/plain", .Msha = "ab"};
  // The Ts of 99 and Gone of 1 passed in are overridden: f1 is stored live at 1001, and Msha is
  // kept.
  doc.SaveFile(f);
  doc.SaveFile({.ID = "d1", .Name = "Ordner", .Kind = "d"});
  EXPECT_EQ(doc.Files["f1"].Ts, 1001);
  EXPECT_EQ(doc.Files["f1"].Gone, 0);
  EXPECT_EQ(doc.Files["f1"].Msha, "ab");
  // Deletion keeps only ID, the new stamp 1002 and Gone; Name, Kind, the sizes, Mime and Msha are
  // all cleared.
  doc.DelFile("f1");
  EXPECT_EQ(doc.Files["f1"], (core::DriveEntry{.ID = "f1", .Ts = 1002, .Gone = 1}));
  auto live = doc.LiveFiles();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ID, "d1");
  // Saving the same record again revives it at max(1000, 1002) + 1 = 1003.
  doc.SaveFile(f);
  EXPECT_EQ(doc.Files["f1"].Ts, 1003);
  EXPECT_EQ(doc.LiveFiles().size(), 2u);
}

TEST(Marks, ReadAndDeletedAreOne) {
  StateDoc doc = core::EmptyDoc();
  // A second MarkRead leaves the value at 1, and marking one map leaves the others untouched.
  doc.MarkRead("m");
  doc.MarkRead("m");
  doc.MarkDeleted("n");
  EXPECT_EQ(doc.Read, (std::map<std::string, std::int64_t>{{"m", 1}}));
  EXPECT_EQ(doc.Deleted, (std::map<std::string, std::int64_t>{{"n", 1}}));
  EXPECT_TRUE(doc.Spam.empty());
}

// A mail marked unread on some device (an even value) is read again by the
// next MarkRead with a higher, odd value, so the merge keeps the newer state.
TEST(Marks, ReadAfterUnreadGoesAbove) {
  StateDoc doc = core::EmptyDoc();
  // 2000 is even, so IsRead is false; MarkRead raises it to the next odd number, 2001, and leaves
  // an odd value as it is.
  doc.Read["m"] = 2000;
  EXPECT_FALSE(doc.IsRead("m"));
  doc.MarkRead("m");
  EXPECT_EQ(doc.Read["m"], 2001);
  EXPECT_TRUE(doc.IsRead("m"));
  doc.MarkRead("m");
  EXPECT_EQ(doc.Read["m"], 2001);
  EXPECT_FALSE(doc.IsRead("x"));
}

// ---- JSON ----

TEST(Json, EmptyDocWritesEveryCollection) {
  // Every collection is written even when empty, in the fixed key order read, spam, deleted,
  // drafts, sent, contacts, files.
  EXPECT_EQ(core::MarshalDoc(core::EmptyDoc()),
            R"({"read":{},"spam":{},"deleted":{},"drafts":[],"sent":[],"contacts":{},"files":{}})");
}

TEST(Json, EscapesAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"Grüße €𝄞", "\"Grüße €𝄞\""},
      {"\xff", "\"\uFFFD\""},
      {"\xE2\x82", "\"\uFFFD\uFFFD\""},               // cut three-byte character
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},     // encoded surrogate
      {"\xC0\xAF", "\"\uFFFD\uFFFD\""},               // overlong
      {"\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // beyond U+10FFFF
      {"a\x80z", "\"a\uFFFDz\""},
  };
  for (const auto& c : cases) {
    StateDoc doc = core::EmptyDoc();
    // Each input is used as a map key, so its escaped form can be found between "spam":{ and :2.
    doc.Spam[c.in] = 2;
    std::string json = core::MarshalDoc(doc);
    EXPECT_NE(json.find("\"spam\":{" + c.out + ":2}"), std::string::npos) << json;
  }
}

TEST(Json, DictionariesInByteOrderAndRecordsRoundTrip) {
  StateDoc doc = core::EmptyDoc();
  // Keys are written in byte order: "Z" (0x5A) comes before "a" and "b", and the two-byte "ä"
  // comes last.
  doc.Read = {{"b", 1}, {"Z", 1}, {"\xC3\xA4", 1}, {"a", 1}};
  doc.Contacts["k"] = {.ID = "k", .Ts = 3, .Name = "N", .Crypto = "x"};
  doc.Files["f"] = {.ID = "f", .Ts = 4, .Gone = 1};
  doc.Drafts.push_back({"d", 5, "t", "s", "b", 0});
  doc.Sent.push_back(sent("m", 6, ""));
  std::string json = core::MarshalDoc(doc);
  EXPECT_NE(json.find(R"("read":{"Z":1,"a":1,"b":1,"ä":1})"), std::string::npos) << json;
  // Empty strings and zero numbers are still written for this file record, but no "msha" member
  // appears while Msha is empty.
  EXPECT_NE(json.find(R"("files":{"f":{"id":"f","ts":4,"gone":1,"name":"","parent":"","kind":"","size":0,"size_plain":0,"mime":""}})"),
            std::string::npos)
      << json;
  // Reading the written text back must give a document equal to the one written.
  auto back = core::UnmarshalDoc(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
}

TEST(Json, UnmarshalIsLenientAboutMissingAndDropsWronglyTypedRecords) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Only a top level that is neither an object nor null, and malformed JSON, fail the whole read;
  // null collections and unknown keys are accepted.
  std::vector<Case> cases = {
      {R"({"drafts":null})", true},
      {R"({})", true},
      {R"(null)", true},
      {R"({"unknown":[1,2],"read":{"m":1},"contacts":{"c":{"id":"c","extra":true}}})", true},
      {R"({"drafts":[null],"contacts":{"c":null}})", true},
      // A wrongly typed value costs its record (or mark, or collection) only.
      {R"({"read":{"m":"1"}})", true},
      {R"({"read":[]})", true},
      {R"({"drafts":{}})", true},
      {R"({"drafts":[{"ts":"5"}]})", true},
      {R"({"sent":[{"bytes":1.5}]})", true},
      {R"({"contacts":{"c":{"gone":true}}})", true},
      {R"({"files":{"f":{"size":"x"}}})", true},
      {R"([])", false},
      {R"({"read":{})", false},
  };
  for (const auto& c : cases) {
    auto doc = core::UnmarshalDoc(c.json);
    EXPECT_EQ(doc.has_value(), c.ok) << c.json;
  }
  // A null draft is read as a default Draft, a null contact still keeps its key, and the unknown
  // "x" is ignored.
  auto doc = core::UnmarshalDoc(R"({"drafts":[null],"contacts":{"c":null},"read":{"m":1},"x":0})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Drafts.size(), 1u);
  EXPECT_EQ(doc->Drafts[0], Draft{});
  EXPECT_EQ(doc->Contacts.count("c"), 1u);
  EXPECT_EQ(doc->Read.at("m"), 1);
  EXPECT_TRUE(doc->Files.empty());

  // The bad mark, draft a (fractional ts) and file f (string size) are dropped one by one, and the
  // string under "spam" costs that whole collection; "ok", b and g survive.
  auto mixed = core::UnmarshalDoc(
      R"({"read":{"bad":{"x":true},"ok":1},"drafts":[{"id":"a","ts":1.5},{"id":"b","ts":2}],"spam":"no",)"
      R"("files":{"f":{"id":"f","size":"x"},"g":{"id":"g","ts":3,"name":"gut"}}})");
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->Read, (std::map<std::string, std::int64_t>{{"ok", 1}}));
  ASSERT_EQ(mixed->Drafts.size(), 1u);
  EXPECT_EQ(mixed->Drafts[0].ID, "b");
  EXPECT_TRUE(mixed->Spam.empty());
  EXPECT_EQ(mixed->Files.size(), 1u);
  EXPECT_EQ(mixed->Files.at("g").Name, "gut");
}

// ---- the single-pass reader against the DOM reader ----

// UnmarshalDoc gives what the DOM reader gives: the same document or the same
// error text. Whatever the single-pass reader takes, the DOM reader reads alike.
void expectSameAsDom(const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text));
  auto dom = core::docjson::readDom(text);
  auto got = core::UnmarshalDoc(text);
  auto fast = core::docjson::readFast(text);
  // readFast may decline text that is valid, so it is compared only when it gives a result; when
  // the DOM reader refuses, readFast must refuse too.
  if (dom) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *dom);
    if (fast) {
      EXPECT_EQ(*fast, *dom);
    }
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), dom.error().message());
    EXPECT_FALSE(fast) << "taken by the single-pass reader, refused by the DOM: " << dom.error().message();
  }
}

TEST(JsonReader, MatchesTheDomReader) {
  using namespace std::string_literals;
  struct Case {
    std::string json;
    bool fast;  // whether the single-pass reader takes it (else the DOM reader decides)
  };
  // Cases marked false still reach UnmarshalDoc, which must match the DOM result, including
  // dropped records and error text.
  std::vector<Case> cases = {
      // valid forms the single-pass reader covers
      {"null", true},
      {" \t\r\n{ \"sent\" : [ { \"msg_id\" : \"m\" , \"bytes\" : 3 } ] } \n", true},
      {R"({"contacts":{"c":{"id":"c","name":"A\"b\\c\/d\b\f\n\r\t","note":"\u00C4\u00e4"}}})", true},
      {R"({"read":{"\u00e4\ud834\udd1e":1},"drafts":[{"body":"\ud83d\ude00 a\u0000b \u20ac"}]})", true},
      {"{\"contacts\":{\"c\":{\"note\":\"\xF4\x8F\xBF\xBF \xE2\x82\xAC \xC3\xA4\"}}}", true},
      {R"({"read":{"m":9223372036854775807,"n":-9223372036854775808,"o":-0,"p":null}})", true},
      {R"({"contacts":{"c":{"ts":5,"ts":null,"name":"a","name":null,"org":"a","org":"b"}}})", true},  // the last one counts
      {R"({"contacts":{"c":{"name":"a"},"c":null},"read":{"m":1,"m":null}})", true},
      {R"({"read":{"m":1},"read":null,"files":{"f":{}},"files":{"g":{"id":"g"}}})", true},
      {R"({"read":{"b":1,"a":2,"c":3}})", true},  // keys out of order
      {R"({"files":{"f":{"mime":"x","id":"f","\u006eame":"n","gone":1,"extra":[1]}}})", true},
      {R"({"x":{"y":[1,-2,true,false,null,"s\"",{"z":[]},{}]},"drafts":null,"sent":[null,{}]})", true},
      // valid JSON the single-pass reader leaves to the DOM reader
      {R"({"x":1.5,"read":{"m":1}})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{}\0x"s, false},
      {std::string(200, '[') + std::string(200, ']'), false},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
      // type errors
      {R"({"read":{"m":9223372036854775808}})", false},
      {R"({"read":{"m":-9223372036854775809}})", false},
      {R"({"read":{"m":"1"}})", false},
      {R"({"read":[]})", false},
      {R"({"drafts":{}})", false},
      {R"({"sent":[5]})", false},
      {R"({"files":{"f":{"size":1e3}}})", false},
      {R"({"contacts":{"c":[]}})", false},
      {R"({"contacts":{"c":{"gone":true}}})", false},
      {R"({"contacts":{"c":{"ts":"x","ts":1}}})", false},  // the DOM keeps only the valid last one
      {"[]", false},
      {"5", false},
      // syntax errors
      {"", false},
      {"{", false},
      {R"({"read":{"m":1})", false},
      {R"({"read":{"m":01}})", false},
      {R"({"drafts":[{"id":"a"},]})", false},
      {R"({"read":{"m":1}} x)", false},
      {R"({"x":1e999})", false},
      {R"({"x":"\ud800"})", false},
      {R"({"x":"\udc00"})", false},
      {R"({"x":"\ud800\u0041"})", false},
      {R"({"x":"\q"})", false},
      {R"({"x":"\u12G4"})", false},
      {"{\"x\":\"a\x01\"}", false},
      {"{\"x\":\"\xC3\"}", false},
      {"{\"x\":\"\xED\xA0\x80\"}", false},
      {"{\"x\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"x\":nul}", false},
  };
  for (const auto& c : cases) {
    expectSameAsDom(c.json);
    // Besides the agreement checks, this pins down whether readFast alone takes the text.
    EXPECT_EQ(core::docjson::readFast(c.json).has_value(), c.fast) << c.json;
  }
}

// Texts written by MarshalDoc from random documents and the interop vectors,
// each also damaged at random: the two readers must agree on every one.
TEST(JsonReader, RandomAndDamagedDocumentsMatchTheDomReader) {
  // A fixed seed makes every run build the same documents and the same damage.
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The pieces mix ASCII, characters that need escapes, valid multibyte characters, lone and cut
  // bytes, an encoded surrogate and markup.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                           "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xff", "\xE2\x82",
                                           "\xED\xA0\x80", "<b>&"};
  auto text = [&] {
    std::string s;
    for (std::size_t n = pick(6); n > 0; n--) s += pieces[pick(pieces.size())];
    return s;
  };
  // The int64 extremes exercise number writing and reading at the edges of the range.
  const std::vector<std::int64_t> nums = {0, 1, -1, 1719000000, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  auto num = [&] { return nums[pick(nums.size())]; };

  std::vector<std::string> texts;
  // The interop JSON texts join the random ones and get the same damage.
  for (const auto& v : testdata::manifest().at("state"))
    texts.push_back(testdata::readText("interop/" + v.at("files").at("json").get<std::string>()));
  for (int i = 0; i < 40; i++) {
    StateDoc d = core::EmptyDoc();
    for (std::size_t n = pick(4); n > 0; n--) d.Read[text()] = num();
    for (std::size_t n = pick(3); n > 0; n--) d.Spam[text()] = num();
    // The last field gets arbitrary numbers, not just 0 or 1, and is still expected to round-trip.
    for (std::size_t n = pick(3); n > 0; n--) d.Drafts.push_back({text(), num(), text(), text(), text(), num()});
    for (std::size_t n = pick(3); n > 0; n--) d.Sent.push_back({text(), num(), text(), text(), text(), num()});
    for (std::size_t n = pick(4); n > 0; n--) {
      std::string id = text();
      // Each contact is stored under its own ID, the same way SaveContact keys the map.
      d.Contacts[id] = {.ID = id, .Ts = num(), .Gone = num(), .Name = text(), .Email = text(), .Crypto = text()};
    }
    for (std::size_t n = pick(4); n > 0; n--) {
      std::string id = text();
      d.Files[id] = {.ID = id, .Ts = num(), .Gone = num(), .Name = text(), .Parent = text(), .Kind = "f",
                     .Size = num(), .SizePlain = num(), .Mime = text(), .Msha = text()};
    }
    std::string json = core::MarshalDoc(d);
    // Every text MarshalDoc writes must be taken by the single-pass reader itself, not handed off
    // to the DOM reader.
    EXPECT_TRUE(core::docjson::readFast(json).has_value()) << json;
    texts.push_back(json);
  }

  // The noise bytes are JSON punctuation, digits, the letters of true, false and null, exponent
  // and sign characters, a continuation byte, a lead byte and a control byte.
  const std::string noise = "{}[],:\"\\ 0123456789-.eEnultrfa\x80\xC3\x01";
  for (const auto& t : texts) {
    expectSameAsDom(t);
    for (int k = 0; k < 60; k++) {
      std::string m = t;
      std::size_t at = pick(m.size() + 1);
      // There are four kinds of damage: delete a byte, insert a noise byte, overwrite a byte with
      // noise, or insert a copy of up to 11 bytes taken from a random place in the text.
      switch (pick(4)) {
        case 0: if (at < m.size()) m.erase(at, 1); break;
        case 1: m.insert(at, 1, noise[pick(noise.size())]); break;
        case 2: if (at < m.size()) m[at] = noise[pick(noise.size())]; break;
        default: m.insert(at, m.substr(pick(m.size()), pick(12))); break;
      }
      expectSameAsDom(m);
    }
  }
}

// ---- interop vectors ----

core::StateDoc docFromManifest(const nlohmann::json& j) {
  // Manifest documents arrive as parsed JSON, so they are dumped back to text and read the normal
  // way; a throw shows up as a test failure.
  auto doc = core::UnmarshalDoc(j.dump());
  if (!doc) throw std::runtime_error("manifest doc: " + doc.error().message());
  return *doc;
}

cx1::crypto::PrivateKey key(const std::string& name) {
  // Keys are read as PEM from testdata/interop/keys by name, and any load error throws.
  auto k = cx1::crypto::LoadPrivatePEM(testdata::readBytes("interop/keys/" + name + ".pem"));
  if (!k) throw std::runtime_error("key " + name + ": " + k.error().message());
  return *k;
}

TEST(Interop, SealedStates) {
  const auto& states = testdata::manifest().at("state");
  ASSERT_FALSE(states.empty());
  // Counts the vectors flagged canonical, whose stored text must equal MarshalDoc output byte for
  // byte; at least two are required.
  int canonical = 0;
  for (const auto& v : states) {
    std::string name = v.at("name");
    SCOPED_TRACE(name);
    const auto& ex = v.at("expect");
    auto blob = base::base64Decode(testdata::readText("interop/" + v.at("files").at("sealed_b64").get<std::string>()));
    ASSERT_TRUE(blob);
    std::string jsonText = testdata::readText("interop/" + v.at("files").at("json").get<std::string>());

    // The expected key may differ from the one the blob was sealed for, so opening can fail on
    // purpose; a success holds an optional, which must be filled here.
    auto got = core::OpenStateDoc(key(ex.at("key")), *blob);
    if (ex.at("ok").get<bool>()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, docFromManifest(ex.at("doc")));
      auto parsed = core::UnmarshalDoc(jsonText);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, **got);
      if (v.value("canonical", false)) {
        canonical++;
        EXPECT_EQ(core::MarshalDoc(**got), jsonText);
      }
    } else {
      ASSERT_FALSE(got);
      if (ex.contains("error_text")) {
        EXPECT_EQ(got.error().message(), ex.at("error_text").get<std::string>());
      }
      if (ex.contains("error_text_prefix")) {
        EXPECT_TRUE(got.error().message().starts_with(ex.at("error_text_prefix").get<std::string>()))
            << got.error().message();
      }
      // When a vector names this error kind, the error must carry the AEAD open failure, not just
      // match its text.
      if (ex.value("error_kind", nlohmann::json()) == "ErrOpenAEAD") {
        EXPECT_TRUE(got.error().is(cx1::crypto::ErrOpenAEAD));
      }
    }
    // Every vector opens for the key it was sealed for, unless it is not JSON.
    if (name != "alice_not_json") {
      // Opening with the key the blob was sealed for must give exactly what reading its JSON file
      // gives.
      auto own = core::OpenStateDoc(key(v.at("sealed_for")), *blob);
      ASSERT_TRUE(own) << own.error().message();
      ASSERT_TRUE(own->has_value());
      EXPECT_EQ(**own, *core::UnmarshalDoc(jsonText));
      if (v.value("canonical", false)) {
        EXPECT_EQ(core::MarshalDoc(**own), jsonText);
      }
    }
  }
  EXPECT_GE(canonical, 2);
}

TEST(Interop, NormalizeFillsAbsentCollections) {
  // This vector's JSON holds only one read mark; the opened document has every other collection
  // filled in empty, so it re-marshals with all seven keys.
  auto blob = base::base64Decode(testdata::readText("interop/state/alice_normalize.sealed.b64"));
  ASSERT_TRUE(blob);
  auto got = core::OpenStateDoc(key("alice"), *blob);
  ASSERT_TRUE(got && got->has_value());
  StateDoc want = core::EmptyDoc();
  want.Read["a07d805dd5a77e78adefd41c6b8d47ff06319ea85ee9e4c16e610cab62caa61a"] = 1;
  EXPECT_EQ(**got, want);
  EXPECT_EQ(core::MarshalDoc(**got),
            R"({"read":{"a07d805dd5a77e78adefd41c6b8d47ff06319ea85ee9e4c16e610cab62caa61a":1},"spam":{},"deleted":{},"drafts":[],"sent":[],"contacts":{},"files":{}})");
}

TEST(Interop, ShortBlobs) {
  // A short blob either opens to no document (success with an empty optional) or fails with a
  // fixed text and the AEAD open error.
  for (const auto& v : testdata::manifest().at("state_short_blobs")) {
    SCOPED_TRACE(v.at("description").get<std::string>());
    auto blob = base::base64Decode(v.at("blob_b64").get<std::string>());
    ASSERT_TRUE(blob);
    auto got = core::OpenStateDoc(key("alice"), *blob);
    const auto& ex = v.at("expect");
    if (ex.at("ok").get<bool>()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), ex.at("error_text").get<std::string>());
      EXPECT_TRUE(got.error().is(cx1::crypto::ErrOpenAEAD));
    }
  }
}

TEST(Seal, RoundTripAndForeignKey) {
  // With a fixed clock, the stamps written into the sealed document are known.
  FixedClock clock(1719000000);
  StateDoc doc = core::EmptyDoc();
  doc.MarkRead(std::string(64, 'a'));
  doc.SaveDraft(draft("d1", "Grüße\n<b>&"));
  doc.AddSent(sent("m1", 5, std::string(1999, 'x') + "\xC3\xBC"));
  doc.SaveContact({.ID = "c", .Name = "Zoe"});
  doc.SaveFile({.ID = "f", .Name = "a", .Kind = "f", .Msha = "00"});
  auto alice = key("alice");
  // SealDoc returns base64 text, so it is decoded before it is opened.
  auto sealed = core::SealDoc(alice, doc);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto blob = base::base64Decode(*sealed);
  ASSERT_TRUE(blob);
  auto pub = cx1::crypto::PublicBytes(alice);
  ASSERT_GT(blob->size(), 33u);
  // the ephemeral key leads, and it is not the account's own key
  EXPECT_FALSE(std::equal(pub.begin(), pub.end(), blob->begin()));
  auto opened = core::OpenStateDoc(alice, *blob);
  ASSERT_TRUE(opened && opened->has_value());
  // the byte left over from the cut character comes back as U+FFFD
  StateDoc want = doc;
  want.Sent[0].Body = std::string(1999, 'x') + "\uFFFD";
  EXPECT_EQ(**opened, want);

  // A different account's key must fail with the "state open: " prefix and the AEAD open error.
  auto foreign = core::OpenStateDoc(key("bob"), *blob);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("state open: ")) << foreign.error().message();
  EXPECT_TRUE(foreign.error().is(cx1::crypto::ErrOpenAEAD));

  (*blob)[blob->size() - 1] ^= 1;
  EXPECT_FALSE(core::OpenStateDoc(alice, *blob));
}

// ---- utf16Len ----

TEST(Utf16Len, CountsCodeUnits) {
  struct Case {
    std::string s;
    std::size_t want;
  };
  // Valid characters count their UTF-16 units, so "𝄞" gives 2; every byte of an invalid or cut
  // sequence counts as one unit, so "\xE2\x82" gives 2.
  std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"ü", 1},
      {"€", 1},
      {"𝄞", 2},
      {"a😀b", 4},
      {"\xff", 1},
      {"\xC3", 1},          // cut two-byte character
      {"\xE2\x82", 2},      // cut three-byte character: each byte counts
      {"\xED\xA0\x80", 3},  // encoded surrogate
      {"\xF0\x9F\x98", 3},  // cut four-byte character
      {"x\x80\x80y", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(core::utf16Len(c.s), c.want) << c.s;
}

}  // namespace
