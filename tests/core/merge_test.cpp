#include <gtest/gtest.h>

// Records are built with designated initializers that leave the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <variant>

#include "core/statedoc.h"

namespace core {
// Failures show the document as its JSON text.
inline void PrintTo(const StateDoc& d, std::ostream* os) { *os << MarshalDoc(d); }
}  // namespace core

namespace {

using core::Contact;
using core::DriveEntry;
using core::Draft;
using core::MergeDocs;
using core::SentItem;
using core::StateDoc;

Draft dr(std::string id, std::int64_t ts, std::int64_t gone = 0, std::string body = "") {
  return Draft{std::move(id), ts, gone ? "" : "to", "", std::move(body), gone};
}

SentItem si(std::string id, std::int64_t ts, std::string body) {
  return SentItem{std::move(id), ts, "to", "subj", std::move(body), 1};
}

TEST(Merge, MarksAreUnionedRemoteValueOnTies) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  a.Read = {{"m1", 1}, {"both", 1}};
  b.Read = {{"m2", 1}, {"both", 7}};
  a.Spam = {{"s", 1}};
  b.Deleted = {{"d", 1}};
  StateDoc out = MergeDocs(a, b);
  EXPECT_EQ(out.Read, (std::map<std::string, std::int64_t>{{"m1", 1}, {"m2", 1}, {"both", 7}}));
  EXPECT_EQ(out.Spam, a.Spam);
  EXPECT_EQ(out.Deleted, b.Deleted);
}

TEST(Merge, DraftWinsRules) {
  struct Case {
    Draft cur, d;
    bool wins;
  };
  std::vector<Case> cases = {
      {dr("x", 10), dr("x", 11), true},
      {dr("x", 11), dr("x", 10), false},
      {dr("x", 10), dr("x", 10, 1), true},      // deletion wins a tie
      {dr("x", 10, 1), dr("x", 10), false},
      {dr("x", 10, 1), dr("x", 11), true},      // a later edit revives
      // same stamp, both live: the greater text, whichever is held
      {dr("x", 10, 0, "a"), dr("x", 10, 0, "b"), true},
      {dr("x", 10, 0, "b"), dr("x", 10, 0, "a"), false},
      {dr("x", 10, 1), dr("x", 10, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::draftWins(c.d, &c.cur), c.wins) << c.cur.Ts << "/" << c.d.Ts;
  EXPECT_TRUE(core::draftWins(dr("x", 0), nullptr));
}

TEST(Merge, Drafts) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  a.Drafts = {dr("x", 10), dr("y", 10, 1), dr("z", 10, 0, "local"), dr("only-a", 12)};
  b.Drafts = {dr("w", 5), dr("x", 10, 1), dr("y", 11), dr("z", 10, 0, "remote")};
  StateDoc out = MergeDocs(a, b);
  // Equal stamps ordered by id; "remote" is the greater text of the tie on z.
  std::vector<Draft> want = {dr("w", 5), dr("x", 10, 1), dr("z", 10, 0, "remote"), dr("y", 11), dr("only-a", 12)};
  EXPECT_EQ(out.Drafts, want);
  EXPECT_EQ(MergeDocs(b, a).Drafts, want);
}

TEST(Merge, DraftsCappedToNewestThirty) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  for (int i = 0; i < 20; i++) {
    a.Drafts.push_back(dr("a" + std::to_string(i), 2 * i));
    b.Drafts.push_back(dr("b" + std::to_string(i), 2 * i + 1));
  }
  StateDoc out = MergeDocs(a, b);
  ASSERT_EQ(out.Drafts.size(), 30u);
  for (std::size_t i = 0; i < 30; i++) EXPECT_EQ(out.Drafts[i].Ts, std::int64_t(i + 10));
}

TEST(Merge, SentPrefersLongerBodyThenNewer) {
  struct Case {
    std::string name;
    SentItem local, remote, want;
  };
  std::vector<Case> cases = {
      // The newer copy wins even when shorter: the rank the sent list is cut by
      // must not fall when a copy is replaced, or three devices end apart.
      {"local newer, remote longer", si("m", 20, "ab"), si("m", 10, "abcde"), si("m", 20, "ab")},
      {"remote newer", si("m", 10, "abcde"), si("m", 20, "ab"), si("m", 20, "ab")},
      {"local newer, equal length", si("m", 20, "ab"), si("m", 10, "cd"), si("m", 20, "ab")},
      {"same stamp, remote longer", si("m", 10, "ab"), si("m", 10, "abcde"), si("m", 10, "abcde")},
      // same stamp and length: the greater text, whichever side it is on
      {"complete tie", si("m", 10, "ab"), si("m", 10, "cd"), si("m", 10, "cd")},
      {"complete tie swapped", si("m", 10, "cd"), si("m", 10, "ab"), si("m", 10, "cd")},
      // one astral character is two code units, longer than one ASCII character
      {"astral longer", si("m", 10, "a"), si("m", 10, "\xF0\x9F\x98\x80"), si("m", 10, "\xF0\x9F\x98\x80")},
      // "ü" is two bytes but one code unit: not longer than "a"; "ü" is the greater text
      {"bytes do not count", si("m", 10, "\xC3\xBC"), si("m", 10, "a"), si("m", 10, "\xC3\xBC")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
    a.Sent = {c.local};
    b.Sent = {c.remote};
    StateDoc out = MergeDocs(a, b);
    ASSERT_EQ(out.Sent.size(), 1u);
    EXPECT_EQ(out.Sent[0], c.want);
  }
}

TEST(Merge, SentOrderAndCap) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  for (int i = 0; i < 100; i++) {
    a.Sent.insert(a.Sent.begin(), si("a" + std::to_string(i), 2 * i, ""));
    b.Sent.insert(b.Sent.begin(), si("b" + std::to_string(i), 2 * i + 1, ""));
  }
  b.Sent.push_back(si("tie", 0, ""));  // equal Ts with a0: ordered by id
  StateDoc out = MergeDocs(a, b);
  ASSERT_EQ(out.Sent.size(), 150u);
  for (std::size_t i = 0; i < 150; i++) EXPECT_EQ(out.Sent[i].Ts, std::int64_t(199 - i));

  a.Sent = {si("x", 5, ""), si("y", 5, "")};
  b.Sent = {si("z", 5, ""), si("x", 5, "")};
  out = MergeDocs(a, b);
  ASSERT_EQ(out.Sent.size(), 3u);
  EXPECT_EQ(out.Sent[0].MsgID, "z");
  EXPECT_EQ(out.Sent[1].MsgID, "y");
  EXPECT_EQ(out.Sent[2].MsgID, "x");
}

TEST(Merge, ContactsAndFilesByTimestampTombstonesWinTiesFileTombstonesAlways) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  a.Contacts["same"] = {.ID = "same", .Ts = 10, .Name = "local"};
  b.Contacts["same"] = {.ID = "same", .Ts = 10, .Name = "remote"};
  a.Contacts["newer"] = {.ID = "newer", .Ts = 10, .Name = "local"};
  b.Contacts["newer"] = {.ID = "newer", .Ts = 11, .Name = "remote"};
  a.Contacts["older"] = {.ID = "older", .Ts = 12, .Name = "local"};
  b.Contacts["older"] = {.ID = "older", .Ts = 11, .Name = "remote"};
  a.Contacts["del"] = {.ID = "del", .Ts = 10, .Name = "local"};
  b.Contacts["del"] = {.ID = "del", .Ts = 10, .Gone = 1};
  a.Contacts["keepdel"] = {.ID = "keepdel", .Ts = 10, .Gone = 1};
  b.Contacts["keepdel"] = {.ID = "keepdel", .Ts = 10, .Name = "remote"};
  b.Contacts["remote-only"] = {.ID = "remote-only", .Ts = 1, .Gone = 1};
  a.Files["f"] = {.ID = "f", .Ts = 10, .Name = "local"};
  b.Files["f"] = {.ID = "f", .Ts = 10, .Gone = 1};
  a.Files["g"] = {.ID = "g", .Ts = 10, .Gone = 1};
  b.Files["g"] = {.ID = "g", .Ts = 11, .Name = "revived"};
  StateDoc out = MergeDocs(a, b);
  EXPECT_EQ(out.Contacts["same"].Name, "remote");  // the greater text, from either side
  EXPECT_EQ(MergeDocs(b, a).Contacts["same"].Name, "remote");
  EXPECT_EQ(out.Contacts["newer"].Name, "remote");
  EXPECT_EQ(out.Contacts["older"].Name, "local");
  EXPECT_EQ(out.Contacts["del"].Gone, 1);
  EXPECT_EQ(out.Contacts["keepdel"].Gone, 1);
  EXPECT_EQ(out.Contacts["remote-only"], b.Contacts["remote-only"]);
  EXPECT_EQ(out.Contacts.size(), 6u);
  EXPECT_EQ(out.Files["f"].Gone, 1);
  // A rename on a device that had not seen the deletion is newer, yet the
  // blobs are gone: the tombstone stays.
  EXPECT_EQ(out.Files["g"].Gone, 1);
  EXPECT_EQ(MergeDocs(b, a).Files["g"].Gone, 1);
}

// Two devices save the same record within one second: both pick the same copy,
// whichever merges whose.
TEST(Merge, EqualStampsConvergeEverywhere) {
  StateDoc a = core::EmptyDoc(), b = core::EmptyDoc();
  a.Drafts = {Draft{"d", 7, "anna", "Hallo", "von Laptop", 0}};
  b.Drafts = {Draft{"d", 7, "anna", "Hallo", "vom Telefon", 0}};
  a.Sent = {SentItem{"s", 7, "anna", "x", "eins", 1}};
  b.Sent = {SentItem{"s", 7, "anna", "x", "zwei", 1}};
  a.Contacts["c"] = {.ID = "c", .Ts = 7, .Name = "Anna L"};
  b.Contacts["c"] = {.ID = "c", .Ts = 7, .Name = "Anna T"};
  a.Files["f"] = {.ID = "f", .Ts = 7, .Name = "a.txt", .Kind = "f"};
  b.Files["f"] = {.ID = "f", .Ts = 7, .Name = "b.txt", .Kind = "f"};
  a.Read["m"] = 1;
  b.Read["m"] = 2;
  const StateDoc ab = MergeDocs(a, b), ba = MergeDocs(b, a);
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(MergeDocs(ab, a), ab);
  EXPECT_EQ(MergeDocs(ab, b), ab);
  EXPECT_EQ(ab.Drafts[0].Body, "von Laptop");
  EXPECT_EQ(ab.Sent[0].Body, "zwei");
}

TEST(Merge, InputsUnchangedAndSelfMergeIsIdentity) {
  StateDoc a = core::EmptyDoc();
  a.Read["m"] = 1;
  a.Drafts = {dr("x", 1), dr("y", 2, 1)};
  a.Sent = {si("s2", 9, "b"), si("s1", 3, "")};
  a.Contacts["c"] = {.ID = "c", .Ts = 4, .Name = "n"};
  a.Files["f"] = {.ID = "f", .Ts = 5, .Gone = 1};
  StateDoc copy = a;
  StateDoc b = core::EmptyDoc();
  EXPECT_EQ(MergeDocs(a, a), a);
  EXPECT_EQ(MergeDocs(a, b), a);
  EXPECT_EQ(MergeDocs(b, a), a);
  EXPECT_EQ(a, copy);
}

// ---- property: devices that sync with each other converge and lose nothing ----

std::int64_t gTick = 0;
// Every read moves time on, so no two saves anywhere share a timestamp: with
// equal timestamps and different contents the merge keeps whichever side is
// local, which no order of syncs can reconcile.
std::int64_t tickingClock() { return gTick += 1; }

struct Oracle {
  // Latest version of every record ever saved, by Ts.
  std::map<std::string, Draft> drafts;
  std::map<std::string, Contact> contacts;
  std::map<std::string, DriveEntry> files;
  std::vector<SentItem> sent;
  std::set<std::string> read, deleted;

  template <class T>
  static void note(std::map<std::string, T>& m, const T& v) {
    auto it = m.find(v.ID);
    if (it == m.end() || it->second.Ts < v.Ts) m[v.ID] = v;
  }
  // A drive entry's deletion is final, whatever was saved after it elsewhere.
  static void noteFile(std::map<std::string, DriveEntry>& m, const DriveEntry& v) {
    auto it = m.find(v.ID);
    if (it != m.end() && it->second.Gone && (!v.Gone || v.Ts < it->second.Ts)) return;
    if (it == m.end() || v.Gone || it->second.Ts < v.Ts) m[v.ID] = v;
  }
};

std::string pick(std::mt19937_64& rng, const char* prefix, int n) {
  return prefix + std::to_string(std::uniform_int_distribution<int>(0, n - 1)(rng));
}

std::string text(std::mt19937_64& rng) {
  static const std::vector<std::string> parts = {"a", "Grüße", "𝄞", "\n", "xyz", ""};
  std::string s;
  int n = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < n; i++) s += parts[rng() % parts.size()];
  return s;
}

void edit(std::mt19937_64& rng, StateDoc& d, Oracle& o, int& sentSeq) {
  int kind = std::uniform_int_distribution<int>(0, 10)(rng);
  if (kind >= 9) kind = 4;  // sends are frequent enough to reach the 150 cap
  switch (kind) {
    case 0: {
      auto id = pick(rng, "m", 40);
      d.MarkRead(id);
      o.read.insert(id);
      break;
    }
    case 1: {
      auto id = pick(rng, "m", 40);
      d.MarkDeleted(id);
      o.deleted.insert(id);
      break;
    }
    case 2:
    case 3: {
      auto id = pick(rng, "d", 45);
      if (rng() % 3 == 0) d.DelDraft(id);
      else d.SaveDraft(Draft{id, 0, text(rng), text(rng), text(rng), 0});
      auto it = std::find_if(d.Drafts.begin(), d.Drafts.end(), [&](const Draft& x) { return x.ID == id; });
      ASSERT_NE(it, d.Drafts.end());  // the newest save is never capped away at once
      Oracle::note(o.drafts, *it);
      break;
    }
    case 4: {
      SentItem s{"s" + std::to_string(sentSeq++), tickingClock(), "to", text(rng), text(rng), 3};
      d.AddSent(s);
      o.sent.push_back(d.Sent.front());
      break;
    }
    case 5:
    case 6: {
      auto id = pick(rng, "c", 15);
      if (rng() % 3 == 0) d.DelContact(id);
      else d.SaveContact({.ID = id, .Name = text(rng), .Email = text(rng)});
      Oracle::note(o.contacts, d.Contacts.at(id));
      break;
    }
    default: {
      auto id = pick(rng, "f", 15);
      // The drive never saves over a tombstone it knows (a rename checks first).
      if (auto it = d.Files.find(id); it != d.Files.end() && it->second.Gone) break;
      if (rng() % 3 == 0) d.DelFile(id);
      else d.SaveFile({.ID = id, .Name = text(rng), .Kind = rng() % 2 ? "f" : "d", .Size = std::int64_t(rng() % 99)});
      Oracle::noteFile(o.files, d.Files.at(id));
      break;
    }
  }
}

// device i pulls device j's document and merges it into its own
void pull(std::vector<StateDoc>& dev, std::size_t i, std::size_t j) {
  StateDoc merged = MergeDocs(dev[i], dev[j]);
  // with no shared timestamps the direction of a merge does not matter
  EXPECT_EQ(merged, MergeDocs(dev[j], dev[i]));
  dev[i] = std::move(merged);
}

void runProperty(std::uint64_t seed, std::size_t devices, int rounds) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", devices " + std::to_string(devices));
  std::mt19937_64 rng(seed);
  core::Clock prev = core::setClock(&tickingClock);
  gTick = 1000;
  std::vector<StateDoc> dev(devices, core::EmptyDoc());
  Oracle o;
  int sentSeq = 0;
  for (int r = 0; r < rounds; r++) {
    std::size_t i = rng() % devices;
    if (rng() % 3 == 0) {
      std::size_t j = rng() % devices;
      if (j != i) pull(dev, i, j);
    } else {
      edit(rng, dev[i], o, sentSeq);
    }
    if (testing::Test::HasFatalFailure()) break;
  }
  // Everyone syncs with everyone: after the first sweep the last device has it
  // all, the second sweep hands that to the others.
  for (int sweep = 0; sweep < 2; sweep++)
    for (std::size_t i = 0; i < devices; i++)
      for (std::size_t j = 0; j < devices; j++)
        if (i != j) pull(dev, i, j);
  core::setClock(prev);

  for (std::size_t i = 1; i < devices; i++) EXPECT_EQ(dev[i], dev[0]) << "device " << i;
  const StateDoc& d = dev[0];

  std::set<std::string> read, deleted;
  for (const auto& [k, v] : d.Read) {
    read.insert(k);
    EXPECT_EQ(v, 1);
  }
  for (const auto& [k, v] : d.Deleted) {
    deleted.insert(k);
    EXPECT_EQ(v, 1);
  }
  EXPECT_EQ(read, o.read);
  EXPECT_EQ(deleted, o.deleted);

  std::map<std::string, Contact> contacts(d.Contacts.begin(), d.Contacts.end());
  EXPECT_EQ(contacts, o.contacts);
  std::map<std::string, DriveEntry> files(d.Files.begin(), d.Files.end());
  EXPECT_EQ(files, o.files);

  // The caps keep the newest latest versions.
  std::vector<Draft> drafts;
  for (const auto& [k, v] : o.drafts) drafts.push_back(v);
  std::sort(drafts.begin(), drafts.end(),
            [](const Draft& l, const Draft& r) { return l.Ts != r.Ts ? l.Ts < r.Ts : l.ID < r.ID; });
  if (drafts.size() > core::MaxDrafts) drafts.erase(drafts.begin(), drafts.end() - core::MaxDrafts);
  EXPECT_EQ(d.Drafts, drafts);

  std::vector<SentItem> sent = o.sent;
  std::sort(sent.begin(), sent.end(),
            [](const SentItem& l, const SentItem& r) { return l.Ts != r.Ts ? l.Ts > r.Ts : l.MsgID > r.MsgID; });
  if (sent.size() > core::MaxSent) sent.resize(core::MaxSent);
  EXPECT_EQ(d.Sent, sent);
}

TEST(MergeProperty, DevicesConvergeAndKeepLatestEdits) {
  for (std::uint64_t seed : {1u, 2u, 3u, 42u, 2026u}) {
    runProperty(seed, 2, 900);
    runProperty(seed, 3, 1200);
  }
}

// The oracle must see the caps at work, or the property above says little about them.
TEST(MergeProperty, CapsAreReached) {
  core::Clock prev = core::setClock(&tickingClock);
  std::mt19937_64 rng(7);
  StateDoc d = core::EmptyDoc();
  Oracle o;
  int seq = 0;
  for (int r = 0; r < 900; r++) edit(rng, d, o, seq);
  core::setClock(prev);
  EXPECT_GT(o.drafts.size(), core::MaxDrafts);
  EXPECT_GT(o.sent.size(), core::MaxSent);
  EXPECT_EQ(d.Drafts.size(), core::MaxDrafts);
  EXPECT_EQ(d.Sent.size(), core::MaxSent);
}

// ---- property: random documents whose records often share a stamp ----

// Few ids, three stamps and a handful of texts: most keys meet a rival with the
// same stamp and different contents.
StateDoc randomDoc(std::mt19937_64& rng, std::size_t size) {
  auto n = [&](int k) { return std::uniform_int_distribution<int>(0, k - 1)(rng); };
  auto ts = [&] { return std::int64_t(1 + n(3)); };
  static const char* texts[] = {"", "a", "b", "Grüße", "𝄞"};
  auto t = [&] { return std::string(texts[n(5)]); };
  StateDoc d = core::EmptyDoc();
  for (std::size_t i = 0; i < size; i++) {
    switch (n(7)) {
      case 0: d.Read["m" + std::to_string(n(6))] = 1 + n(2); break;
      case 1: d.Deleted["m" + std::to_string(n(6))] = 1; break;
      case 2: d.Drafts.push_back(Draft{"d" + std::to_string(n(5)), ts(), t(), t(), t(), n(3) == 0}); break;
      case 3: d.Sent.push_back(SentItem{"s" + std::to_string(n(5)), ts(), t(), t(), t(), n(3)}); break;
      case 4: {
        std::string id = "c" + std::to_string(n(5));
        d.Contacts[id] = n(3) == 0 ? Contact{.ID = id, .Ts = ts(), .Gone = 1} : Contact{.ID = id, .Ts = ts(), .Name = t()};
        break;
      }
      default: {
        std::string id = "f" + std::to_string(n(5));
        d.Files[id] = n(3) == 0 ? DriveEntry{.ID = id, .Ts = ts(), .Gone = 1}
                                : DriveEntry{.ID = id, .Ts = ts(), .Name = t(), .Kind = "f", .Msha = t()};
        break;
      }
    }
  }
  return d;
}

TEST(MergeProperty, RandomPairsWithEqualStampsCommuteAndConverge) {
  std::mt19937_64 rng(16);
  for (int round = 0; round < 3000; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Now and then more than the caps hold, so the cut is part of the test.
    const std::size_t size = round % 50 == 0 ? 400 : 12;
    const StateDoc a = randomDoc(rng, size), b = randomDoc(rng, size), c = randomDoc(rng, size);
    const StateDoc ab = MergeDocs(a, b);
    ASSERT_EQ(ab, MergeDocs(b, a));
    // Idempotent: a document merged with itself (or again with a part) stays.
    ASSERT_EQ(MergeDocs(ab, ab), ab);
    ASSERT_EQ(MergeDocs(ab, a), ab);
    ASSERT_EQ(MergeDocs(a, a), MergeDocs(a, core::EmptyDoc()));
    // Three copies in any order give one document.
    const StateDoc abc = MergeDocs(ab, c);
    ASSERT_EQ(abc, MergeDocs(a, MergeDocs(b, c)));
    ASSERT_EQ(abc, MergeDocs(MergeDocs(c, a), b));
    ASSERT_EQ(abc, MergeDocs(MergeDocs(b, c), a));
    // No drive tombstone comes back to life.
    for (const StateDoc* in : {&a, &b, &c})
      for (const auto& [id, f] : in->Files)
        if (f.Gone) {
          ASSERT_EQ(abc.Files.at(id).Gone, 1) << id;
        }
  }
}

}  // namespace
