#include "core/statedoc.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "base/encoding.h"
#include "core/statedoc_read.h"

namespace core {

namespace {

std::int64_t systemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::atomic<Clock> gClock{&systemClock};

using docjson::utf8SeqLen;

// The document's text is appended through a raw cursor: each piece names its
// worst-case size first, so the many short copies need no capacity checks.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // write(at) puts at most n bytes at `at` and returns where it stopped.
  template <class F>
  void emit(std::size_t n, F write) {
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(write(p + at) - p);
    });
  }
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    out_.append(s, N - 1);
  }

 private:
  std::string& out_;
};

constexpr std::size_t kNumRoom = 20;

// The worst case of putString for these texts: each byte as \u00XX, plus the quotes.
template <class... S>
std::size_t textRoom(const S&... s) {
  return ((6 * s.size() + 2) + ...);
}

template <std::size_t N>
[[gnu::always_inline]] inline char* put(char* o, const char (&s)[N]) {
  std::memcpy(o, s, N - 1);
  return o + N - 1;
}

char* putNum(char* o, std::int64_t v) { return std::to_chars(o, o + kNumRoom, v).ptr; }

char* putString(char* o, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *o++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // A run of printable ASCII that needs no escaping goes in with one copy.
    std::size_t run = docjson::plainPrefix(p, end);
    std::memcpy(o, p, run);
    o += run;
    p += run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': o = put(o, "\\\""); break;
        case '\\': o = put(o, "\\\\"); break;
        case '\n': o = put(o, "\\n"); break;
        case '\r': o = put(o, "\\r"); break;
        case '\t': o = put(o, "\\t"); break;
        default:
          o = put(o, "\\u00");
          *o++ = hex[c >> 4];
          *o++ = hex[c & 0xF];
      }
      p++;
      continue;
    }
    std::size_t n = utf8SeqLen(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
    if (n == 0) {
      // Each byte that does not belong to a valid sequence becomes one U+FFFD,
      // so a character split by the sent-body cut reads as a visible mark.
      o = put(o, "\xEF\xBF\xBD");
      p++;
    } else {
      std::memcpy(o, p, n);
      o += n;
      p += n;
    }
  }
  *o++ = '"';
  return o;
}

// Room for a record's field names, separators and numbers.
constexpr std::size_t kRecordRoom = 512;

// Each value of a list or dictionary: its worst-case size and its writer.
std::size_t valueRoom(std::int64_t) { return kNumRoom; }
char* putValue(char* o, std::int64_t v) { return putNum(o, v); }

std::size_t valueRoom(const Draft& d) {
  return textRoom(d.ID, d.To, d.Subject, d.Body) + kRecordRoom;
}

char* putValue(char* o, const Draft& d) {
  o = putString(put(o, R"({"id":)"), d.ID);
  o = putNum(put(o, R"(,"ts":)"), d.Ts);
  o = putString(put(o, R"(,"to":)"), d.To);
  o = putString(put(o, R"(,"subject":)"), d.Subject);
  o = putString(put(o, R"(,"body":)"), d.Body);
  if (d.Gone != 0) o = putNum(put(o, R"(,"gone":)"), d.Gone);
  *o++ = '}';
  return o;
}

std::size_t valueRoom(const SentItem& s) {
  return textRoom(s.MsgID, s.To, s.Subject, s.Body) + kRecordRoom;
}

char* putValue(char* o, const SentItem& s) {
  o = putString(put(o, R"({"msg_id":)"), s.MsgID);
  o = putNum(put(o, R"(,"ts":)"), s.Ts);
  o = putString(put(o, R"(,"to":)"), s.To);
  o = putString(put(o, R"(,"subject":)"), s.Subject);
  if (!s.Body.empty()) o = putString(put(o, R"(,"body":)"), s.Body);
  o = putNum(put(o, R"(,"bytes":)"), s.Bytes);
  *o++ = '}';
  return o;
}

std::size_t valueRoom(const Contact& c) {
  return textRoom(c.ID, c.Name, c.Given, c.Org, c.Title, c.URL, c.Cell, c.Phone, c.Fax, c.Email, c.Addr, c.Lnaddr,
                  c.Pubkey, c.PGP, c.Note, c.BTC, c.Crypto) +
         kRecordRoom;
}

char* putValue(char* o, const Contact& c) {
  o = putString(put(o, R"({"id":)"), c.ID);
  o = putNum(put(o, R"(,"ts":)"), c.Ts);
  if (c.Gone != 0) o = putNum(put(o, R"(,"gone":)"), c.Gone);
  o = putString(put(o, R"(,"name":)"), c.Name);
  o = putString(put(o, R"(,"given":)"), c.Given);
  o = putString(put(o, R"(,"org":)"), c.Org);
  o = putString(put(o, R"(,"title":)"), c.Title);
  o = putString(put(o, R"(,"url":)"), c.URL);
  o = putString(put(o, R"(,"cell":)"), c.Cell);
  o = putString(put(o, R"(,"phone":)"), c.Phone);
  o = putString(put(o, R"(,"fax":)"), c.Fax);
  o = putString(put(o, R"(,"email":)"), c.Email);
  o = putString(put(o, R"(,"addr":)"), c.Addr);
  o = putString(put(o, R"(,"lnaddr":)"), c.Lnaddr);
  o = putString(put(o, R"(,"pubkey":)"), c.Pubkey);
  o = putString(put(o, R"(,"pgp":)"), c.PGP);
  o = putString(put(o, R"(,"note":)"), c.Note);
  o = putString(put(o, R"(,"btc":)"), c.BTC);
  o = putString(put(o, R"(,"crypto":)"), c.Crypto);
  *o++ = '}';
  return o;
}

std::size_t valueRoom(const DriveEntry& f) {
  return textRoom(f.ID, f.Name, f.Parent, f.Kind, f.Mime, f.Msha) + kRecordRoom;
}

char* putValue(char* o, const DriveEntry& f) {
  o = putString(put(o, R"({"id":)"), f.ID);
  o = putNum(put(o, R"(,"ts":)"), f.Ts);
  if (f.Gone != 0) o = putNum(put(o, R"(,"gone":)"), f.Gone);
  o = putString(put(o, R"(,"name":)"), f.Name);
  o = putString(put(o, R"(,"parent":)"), f.Parent);
  o = putString(put(o, R"(,"kind":)"), f.Kind);
  o = putNum(put(o, R"(,"size":)"), f.Size);
  o = putNum(put(o, R"(,"size_plain":)"), f.SizePlain);
  o = putString(put(o, R"(,"mime":)"), f.Mime);
  if (!f.Msha.empty()) o = putString(put(o, R"(,"msha":)"), f.Msha);
  *o++ = '}';
  return o;
}

template <class T>
void writeList(Writer& w, const std::vector<T>& v) {
  w.lit("[");
  for (std::size_t i = 0; i < v.size(); i++) {
    w.emit(valueRoom(v[i]) + 1, [&](char* o) {
      if (i) *o++ = ',';
      return putValue(o, v[i]);
    });
  }
  w.lit("]");
}

template <class T>
void writeDict(Writer& w, const std::map<std::string, T>& m) {
  w.lit("{");
  bool first = true;
  for (const auto& [k, v] : m) {
    w.emit(textRoom(k) + 2 + valueRoom(v), [&](char* o) {
      if (!first) *o++ = ',';
      o = putString(o, k);
      *o++ = ':';
      return putValue(o, v);
    });
    first = false;
  }
  w.lit("}");
}

// Appends the document's JSON text to out.
void marshalTo(std::string& out, const StateDoc& doc) {
  Writer w(out);
  w.lit(R"({"read":)");
  writeDict(w, doc.Read);
  w.lit(R"(,"spam":)");
  writeDict(w, doc.Spam);
  w.lit(R"(,"deleted":)");
  writeDict(w, doc.Deleted);
  w.lit(R"(,"drafts":)");
  writeList(w, doc.Drafts);
  w.lit(R"(,"sent":)");
  writeList(w, doc.Sent);
  w.lit(R"(,"contacts":)");
  writeDict(w, doc.Contacts);
  w.lit(R"(,"files":)");
  writeDict(w, doc.Files);
  w.lit("}");
}

// A rough size of the text up front: growing a multi-megabyte text step by
// step copies it and touches fresh pages each time.
std::size_t marshalGuess(const StateDoc& doc) {
  return 4096 + 100 * (doc.Read.size() + doc.Spam.size() + doc.Deleted.size()) +
         300 * (doc.Contacts.size() + doc.Files.size()) + 2500 * (doc.Drafts.size() + doc.Sent.size());
}

// The record's JSON text: the last word of the merge's total order, so two
// different records with the same stamp are told apart the same way everywhere.
template <class T>
std::string recordText(const T& r) {
  std::string out(valueRoom(r), '\0');
  out.resize(static_cast<std::size_t>(putValue(out.data(), r) - out.data()));
  return out;
}

// Whether b replaces a under the same key: the newer stamp wins, a tombstone
// wins a tie, and a tie between two equal-stamped live (or dead) copies goes to
// the greater text. Every device therefore keeps the same copy.
template <class T>
bool newerWins(const T& a, const T& b) {
  if (a.Ts != b.Ts) return b.Ts > a.Ts;
  if ((a.Gone != 0) != (b.Gone != 0)) return b.Gone != 0;
  return recordText(b) > recordText(a);
}

// A drive entry's tombstone always wins: its blobs may already be released, so
// a copy that missed the deletion (a rename on another device) must not bring
// it back.
bool fileWins(const DriveEntry& a, const DriveEntry& b) {
  if ((a.Gone != 0) != (b.Gone != 0)) return b.Gone != 0;
  return newerWins(a, b);
}

// The newer copy wins; of two equally new ones the longer body carries more of the mail.
bool sentWins(const SentItem& a, const SentItem& b) {
  if (a.Ts != b.Ts) return b.Ts > a.Ts;
  const std::size_t la = utf16Len(a.Body), lb = utf16Len(b.Body);
  if (la != lb) return lb > la;
  return recordText(b) > recordText(a);
}

// Both inputs iterate in key order, so the result is built in one pass, each
// entry appended at the end. bWins(held, incoming) says whether b's entry
// replaces a's under the same key.
template <class T, class BWins>
void mergeSorted(std::map<std::string, T>& out, const std::map<std::string, T>& a, const std::map<std::string, T>& b,
                 BWins bWins) {
  if (b.empty()) {
    out = a;
    return;
  }
  if (a.empty()) {
    out = b;
    return;
  }
  out.clear();
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    int c = ia->first.compare(ib->first);
    if (c < 0) {
      out.emplace_hint(out.end(), *ia++);
    } else if (c > 0) {
      out.emplace_hint(out.end(), *ib++);
    } else {
      out.emplace_hint(out.end(), bWins(ia->second, ib->second) ? *ib : *ia);
      ++ia;
      ++ib;
    }
  }
  for (; ia != a.end(); ++ia) out.emplace_hint(out.end(), *ia);
  for (; ib != b.end(); ++ib) out.emplace_hint(out.end(), *ib);
}

// The winners per key of both lists (duplicates inside one list included).
template <class T, class Key, class BWins>
std::vector<T> mergeList(const std::vector<T>& a, const std::vector<T>& b, Key key, BWins bWins) {
  std::unordered_map<std::string, std::size_t> at;
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  for (const auto* side : {&a, &b})
    for (const T& r : *side) {
      auto [it, fresh] = at.try_emplace(key(r), out.size());
      if (fresh) out.push_back(r);
      else if (bWins(out[it->second], r)) out[it->second] = r;
    }
  return out;
}

}  // namespace

Clock setClock(Clock c) { return gClock.exchange(c ? c : &systemClock); }

std::int64_t reStamp(std::int64_t prev) { return std::max(prev, gClock.load()()) + 1; }

StateDoc EmptyDoc() { return StateDoc{}; }

void StateDoc::MarkRead(const std::string& msgID) {
  auto [it, added] = Read.try_emplace(msgID, 1);
  // Marked unread again on some device: the next odd value reads it again.
  if (!added && (it->second & 1) == 0) ++it->second;
}

bool StateDoc::IsRead(const std::string& msgID) const {
  auto it = Read.find(msgID);
  return it != Read.end() && (it->second & 1) != 0;
}
void StateDoc::MarkDeleted(const std::string& msgID) { Deleted[msgID] = 1; }

void StateDoc::SaveDraft(Draft dr) {
  std::int64_t prev = 0;
  std::vector<Draft> next;
  next.reserve(Drafts.size() + 1);
  for (auto& d : Drafts) {
    if (d.ID == dr.ID) prev = std::max(prev, d.Ts);
    else next.push_back(std::move(d));
  }
  dr.Ts = reStamp(prev);
  next.push_back(std::move(dr));
  sortStableAsc(next);
  if (next.size() > MaxDrafts) next.erase(next.begin(), next.end() - MaxDrafts);
  Drafts = std::move(next);
}

void StateDoc::DelDraft(const std::string& id) {
  Draft d;
  d.ID = id;
  d.Gone = 1;
  SaveDraft(std::move(d));
}

std::vector<Draft> StateDoc::LiveDrafts() const {
  std::vector<Draft> out;
  for (const auto& d : Drafts)
    if (d.Gone == 0) out.push_back(d);
  return out;
}

void StateDoc::AddSent(SentItem s) {
  if (s.Body.size() > MaxSentBody) s.Body.resize(MaxSentBody);
  std::vector<SentItem> next;
  next.reserve(Sent.size() + 1);
  std::string id = s.MsgID;
  next.push_back(std::move(s));
  for (auto& it : Sent)
    if (it.MsgID != id) next.push_back(std::move(it));
  sortStableDesc(next);
  if (next.size() > MaxSent) next.resize(MaxSent);
  Sent = std::move(next);
}

std::vector<SentItem> StateDoc::LiveSent() const {
  std::vector<SentItem> out = Sent;
  sortStableDesc(out);
  return out;
}

namespace {

// Contacts and drive entries share one life cycle: a save re-stamps and revives the
// record, a deletion leaves a tombstone with only ID, Ts and Gone.
template <class Record>
void saveRecord(std::map<std::string, Record>& dict, Record r) {
  auto it = dict.find(r.ID);
  r.Ts = reStamp(it == dict.end() ? 0 : it->second.Ts);
  r.Gone = 0;
  std::string id = r.ID;
  dict[id] = std::move(r);
}

template <class Record>
void buryRecord(std::map<std::string, Record>& dict, const std::string& id) {
  auto it = dict.find(id);
  Record t;
  t.ID = id;
  t.Ts = reStamp(it == dict.end() ? 0 : it->second.Ts);
  t.Gone = 1;
  dict[id] = std::move(t);
}

template <class Record>
std::vector<Record> liveRecords(const std::map<std::string, Record>& dict) {
  std::vector<Record> out;
  for (const auto& [k, r] : dict)
    if (r.Gone == 0) out.push_back(r);
  return out;
}

}  // namespace

void StateDoc::SaveContact(Contact c) { saveRecord(Contacts, std::move(c)); }
void StateDoc::DelContact(const std::string& id) { buryRecord(Contacts, id); }

std::vector<Contact> StateDoc::LiveContacts() const {
  std::vector<Contact> out = liveRecords(Contacts);
  sortContactsByName(out);
  return out;
}

void StateDoc::SaveFile(DriveEntry f) { saveRecord(Files, std::move(f)); }
void StateDoc::DelFile(const std::string& id) { buryRecord(Files, id); }
std::vector<DriveEntry> StateDoc::LiveFiles() const { return liveRecords(Files); }

std::string ContactDisplay(const Contact& c) {
  if (!c.Name.empty()) return c.Name;
  if (!c.Given.empty()) return c.Given;
  if (c.Pubkey.size() >= 12) return c.Pubkey.substr(0, 12) + "\u2026";
  return c.ID;
}

void sortContactsByName(std::vector<Contact>& c) {
  // std::string compares as unsigned bytes: "Z" sorts before "a", non-ASCII last.
  std::vector<std::pair<std::string, Contact>> keyed;
  keyed.reserve(c.size());
  for (auto& x : c) keyed.emplace_back(ContactDisplay(x), std::move(x));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  for (std::size_t i = 0; i < c.size(); i++) c[i] = std::move(keyed[i].second);
}

// Equal stamps are ordered by id, so a merged list reads the same on every device.
void sortStableAsc(std::vector<Draft>& d) {
  std::stable_sort(d.begin(), d.end(),
                   [](const Draft& l, const Draft& r) { return l.Ts != r.Ts ? l.Ts < r.Ts : l.ID < r.ID; });
}

void sortStableDesc(std::vector<SentItem>& s) {
  std::stable_sort(s.begin(), s.end(),
                   [](const SentItem& l, const SentItem& r) { return l.Ts != r.Ts ? l.Ts > r.Ts : l.MsgID > r.MsgID; });
}

std::size_t utf16Len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t k = utf8SeqLen(s, i);
    if (k == 0) k = 1;     // an invalid byte stands for one replacement character
    n += k == 4 ? 2 : 1;  // four-byte sequences are the characters beyond U+FFFF
    i += k;
  }
  return n;
}

bool draftWins(const Draft& d, const Draft* cur) {
  if (!cur) return true;
  return newerWins(*cur, d);
}

std::string MarshalDoc(const StateDoc& doc) {
  std::string out;
  out.reserve(marshalGuess(doc));
  marshalTo(out, doc);
  return out;
}

base::Result<StateDoc> UnmarshalDoc(std::string_view text) {
  if (auto doc = docjson::readFast(text)) return std::move(*doc);
  return docjson::readDom(text);
}

base::Result<std::string> SealDoc(const cx1::crypto::PrivateKey& priv, const StateDoc& doc) {
  cx1::crypto::PublicKey self{cx1::crypto::PublicBytes(priv)};
  // One buffer holds the JSON text and then, written over it, the base64 text:
  // a third multi-megabyte buffer per seal costs more in fresh pages than all
  // the encoding. The guess leaves room for the base64 growth.
  std::string buf;
  buf.reserve(marshalGuess(doc) / 3 * 4 + 128);
  marshalTo(buf, doc);
  auto box = cx1::crypto::EncryptForRecipient(self, base::asBytes(buf), {});
  if (!box) return base::failf("seal encrypt: %w", box.error());
  // The key fills whole base64 quanta, so key and ciphertext can be encoded one
  // after the other as if they were one buffer.
  static_assert(std::tuple_size_v<cx1::crypto::Pub33> % 3 == 0);
  buf.clear();
  buf.reserve((box->EphemeralPubkey.size() + box->Sealed.size() + 2) / 3 * 4);
  base::base64Append(buf, box->EphemeralPubkey);
  base::base64Append(buf, box->Sealed);
  return buf;
}

base::Result<std::optional<StateDoc>> OpenStateDoc(const cx1::crypto::PrivateKey& priv, base::ByteView blob) {
  // Shorter than an ephemeral key plus one byte: the relay holds no state yet.
  if (blob.size() < 34) return std::optional<StateDoc>{};
  auto plain = cx1::crypto::DecryptForRecipient(priv, blob.first(33), blob.subspan(33), {});
  if (!plain) return base::failf("state open: %w", plain.error());
  auto doc = UnmarshalDoc(base::asText(*plain));
  if (!doc) return base::failf("state json: %w", doc.error());
  return std::optional<StateDoc>(std::move(*doc));
}

StateDoc MergeDocs(const StateDoc& a, const StateDoc& b) {
  StateDoc out = EmptyDoc();
  for (auto [o, x, y] : {std::tuple{&out.Read, &a.Read, &b.Read}, {&out.Spam, &a.Spam, &b.Spam},
                         {&out.Deleted, &a.Deleted, &b.Deleted}}) {
    mergeSorted(*o, *x, *y, [](std::int64_t held, std::int64_t v) { return v > held; });
  }

  out.Drafts = mergeList(a.Drafts, b.Drafts, [](const Draft& d) { return d.ID; }, newerWins<Draft>);
  sortStableAsc(out.Drafts);
  if (out.Drafts.size() > MaxDrafts) out.Drafts.erase(out.Drafts.begin(), out.Drafts.end() - MaxDrafts);

  out.Sent = mergeList(a.Sent, b.Sent, [](const SentItem& s) { return s.MsgID; }, sentWins);
  sortStableDesc(out.Sent);
  if (out.Sent.size() > MaxSent) out.Sent.resize(MaxSent);

  mergeSorted(out.Contacts, a.Contacts, b.Contacts, newerWins<Contact>);
  mergeSorted(out.Files, a.Files, b.Files, fileWins);
  return out;
}

}  // namespace core
