#include "core/statedoc.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <unordered_map>

#include "base/encoding.h"
#include "core/jsonread.h"

namespace core {

namespace {

std::int64_t systemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::atomic<Clock> gClock{&systemClock};

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, or cut short).
std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; k++)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of printable ASCII that needs no escaping goes in with one append.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && static_cast<unsigned char>(s[run]) < 0x80 &&
           s[run] != '"' && s[run] != '\\')
      run++;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    std::size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      // Each byte that does not belong to a valid sequence becomes one U+FFFD,
      // so a character split by the sent-body cut reads as a visible mark.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Appends "key": value pairs to an object under construction.
class ObjWriter {
 public:
  explicit ObjWriter(std::string& out) : out_(out) { out_ += '{'; }
  void str(const char* key, std::string_view v) {
    name(key);
    writeString(out_, v);
  }
  void num(const char* key, std::int64_t v) {
    name(key);
    out_ += std::to_string(v);
  }
  // Starts a nested value; the caller writes it.
  void name(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    writeString(out_, key);
    out_ += ':';
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeMarks(std::string& out, const std::map<std::string, std::int64_t>& m) {
  ObjWriter w(out);
  for (const auto& [k, v] : m) w.num(k.c_str(), v);
  w.close();
}

void writeDraft(std::string& out, const Draft& d) {
  ObjWriter w(out);
  w.str("id", d.ID);
  w.num("ts", d.Ts);
  w.str("to", d.To);
  w.str("subject", d.Subject);
  w.str("body", d.Body);
  if (d.Gone != 0) w.num("gone", d.Gone);
  w.close();
}

void writeSent(std::string& out, const SentItem& s) {
  ObjWriter w(out);
  w.str("msg_id", s.MsgID);
  w.num("ts", s.Ts);
  w.str("to", s.To);
  w.str("subject", s.Subject);
  if (!s.Body.empty()) w.str("body", s.Body);
  w.num("bytes", s.Bytes);
  w.close();
}

void writeContact(std::string& out, const Contact& c) {
  ObjWriter w(out);
  w.str("id", c.ID);
  w.num("ts", c.Ts);
  if (c.Gone != 0) w.num("gone", c.Gone);
  w.str("name", c.Name);
  w.str("given", c.Given);
  w.str("org", c.Org);
  w.str("title", c.Title);
  w.str("url", c.URL);
  w.str("cell", c.Cell);
  w.str("phone", c.Phone);
  w.str("fax", c.Fax);
  w.str("email", c.Email);
  w.str("addr", c.Addr);
  w.str("lnaddr", c.Lnaddr);
  w.str("pubkey", c.Pubkey);
  w.str("pgp", c.PGP);
  w.str("note", c.Note);
  w.str("btc", c.BTC);
  w.str("crypto", c.Crypto);
  w.close();
}

void writeFile(std::string& out, const DriveEntry& f) {
  ObjWriter w(out);
  w.str("id", f.ID);
  w.num("ts", f.Ts);
  if (f.Gone != 0) w.num("gone", f.Gone);
  w.str("name", f.Name);
  w.str("parent", f.Parent);
  w.str("kind", f.Kind);
  w.num("size", f.Size);
  w.num("size_plain", f.SizePlain);
  w.str("mime", f.Mime);
  if (!f.Msha.empty()) w.str("msha", f.Msha);
  w.close();
}

template <class T, class F>
void writeList(std::string& out, const std::vector<T>& v, F one) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    one(out, v[i]);
  }
  out += ']';
}

template <class T, class F>
void writeDict(std::string& out, const std::map<std::string, T>& m, F one) {
  ObjWriter w(out);
  for (const auto& [k, v] : m) {
    w.name(k.c_str());
    one(out, v);
  }
  w.close();
}

// ---- reading ----

using jsonread::json;

base::Error typeError(const json& v, std::string_view where, std::string_view want) {
  return base::errorf("json: cannot unmarshal %s into %s of type %s", jsonread::describe(v), where, want);
}

// A dictionary field of the document; absent or null leaves it empty.
template <class T, class F>
base::Status readDict(const json& doc, const char* key, std::string_view want, std::map<std::string, T>& out,
                      F one) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  std::string where = std::string("StateDoc.") + key;
  if (!it->is_object()) return base::fail(typeError(*it, where, want));
  for (const auto& [k, v] : it->items()) {
    T t{};
    if (!v.is_null())
      if (auto st = one(v, t); !st) return st;
    out[k] = std::move(t);
  }
  return {};
}

base::Status readMark(const json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) out = v.get<std::int64_t>();
  else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
  else return base::fail(typeError(v, "StateDoc mark", "int64"));
  return {};
}

void readContact(jsonread::Reader& r, Contact& c) {
  r.get("id", c.ID);
  r.get("ts", c.Ts);
  r.get("gone", c.Gone);
  r.get("name", c.Name);
  r.get("given", c.Given);
  r.get("org", c.Org);
  r.get("title", c.Title);
  r.get("url", c.URL);
  r.get("cell", c.Cell);
  r.get("phone", c.Phone);
  r.get("fax", c.Fax);
  r.get("email", c.Email);
  r.get("addr", c.Addr);
  r.get("lnaddr", c.Lnaddr);
  r.get("pubkey", c.Pubkey);
  r.get("pgp", c.PGP);
  r.get("note", c.Note);
  r.get("btc", c.BTC);
  r.get("crypto", c.Crypto);
}

void readFile(jsonread::Reader& r, DriveEntry& f) {
  r.get("id", f.ID);
  r.get("ts", f.Ts);
  r.get("gone", f.Gone);
  r.get("name", f.Name);
  r.get("parent", f.Parent);
  r.get("kind", f.Kind);
  r.get("size", f.Size);
  r.get("size_plain", f.SizePlain);
  r.get("mime", f.Mime);
  r.get("msha", f.Msha);
}

template <class T>
base::Status readRecord(const json& v, std::string_view name, void (*one)(jsonread::Reader&, T&), T& out) {
  jsonread::Reader r(v, name);
  if (r.ok()) one(r, out);
  return r.status();
}

// Keyed records in a first-seen order, as the merge of the two lists needs them.
template <class T>
struct Held {
  std::vector<std::string> order;
  std::unordered_map<std::string, T> byID;
};

bool tombstoneWinsTie(std::int64_t heldTs, bool heldGone, std::int64_t ts, bool gone) {
  return heldTs < ts || (heldTs == ts && gone && !heldGone);
}

template <class T>
void mergeDict(std::map<std::string, T>& out, const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  out = a;
  for (const auto& [k, c] : b) {
    auto it = out.find(k);
    if (it == out.end() || tombstoneWinsTie(it->second.Ts, it->second.Gone != 0, c.Ts, c.Gone != 0))
      out[k] = c;
  }
}

}  // namespace

Clock setClock(Clock c) { return gClock.exchange(c ? c : &systemClock); }

std::int64_t reStamp(std::int64_t prev) { return std::max(prev, gClock.load()()) + 1; }

StateDoc EmptyDoc() { return StateDoc{}; }

void StateDoc::MarkRead(const std::string& msgID) { Read[msgID] = 1; }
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

void sortStableAsc(std::vector<Draft>& d) {
  std::stable_sort(d.begin(), d.end(), [](const Draft& l, const Draft& r) { return l.Ts < r.Ts; });
}

void sortStableDesc(std::vector<SentItem>& s) {
  std::stable_sort(s.begin(), s.end(), [](const SentItem& l, const SentItem& r) { return l.Ts > r.Ts; });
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
  return tombstoneWinsTie(cur->Ts, cur->Gone != 0, d.Ts, d.Gone != 0);
}

std::string MarshalDoc(const StateDoc& doc) {
  std::string out;
  // A rough size up front: growing a multi-megabyte string step by step copies
  // it and touches fresh pages each time.
  out.reserve(4096 + 100 * (doc.Read.size() + doc.Spam.size() + doc.Deleted.size()) +
              300 * (doc.Contacts.size() + doc.Files.size()) + 2500 * (doc.Drafts.size() + doc.Sent.size()));
  ObjWriter w(out);
  w.name("read");
  writeMarks(out, doc.Read);
  w.name("spam");
  writeMarks(out, doc.Spam);
  w.name("deleted");
  writeMarks(out, doc.Deleted);
  w.name("drafts");
  writeList(out, doc.Drafts, writeDraft);
  w.name("sent");
  writeList(out, doc.Sent, writeSent);
  w.name("contacts");
  writeDict(out, doc.Contacts, writeContact);
  w.name("files");
  writeDict(out, doc.Files, writeFile);
  w.close();
  return out;
}

base::Result<StateDoc> UnmarshalDoc(std::string_view text) {
  auto parsed = jsonread::parse(base::asBytes(text));
  if (!parsed) return base::fail(parsed.error());
  const json& v = *parsed;
  StateDoc doc;
  // A null document is an empty one; anything else but an object is not a document.
  if (v.is_null()) return doc;
  if (!v.is_object()) return base::fail(typeError(v, "StateDoc", "object"));

  for (auto [key, dict] : {std::pair{"read", &doc.Read}, {"spam", &doc.Spam}, {"deleted", &doc.Deleted}})
    if (auto st = readDict(v, key, "map[string]int64", *dict, readMark); !st) return base::fail(st.error());

  jsonread::Reader r(v, "StateDoc");
  r.records("drafts", "Draft", doc.Drafts, [](jsonread::Reader& e, Draft& d) {
    e.get("id", d.ID);
    e.get("ts", d.Ts);
    e.get("to", d.To);
    e.get("subject", d.Subject);
    e.get("body", d.Body);
    e.get("gone", d.Gone);
  });
  r.records("sent", "SentItem", doc.Sent, [](jsonread::Reader& e, SentItem& s) {
    e.get("msg_id", s.MsgID);
    e.get("ts", s.Ts);
    e.get("to", s.To);
    e.get("subject", s.Subject);
    e.get("body", s.Body);
    e.get("bytes", s.Bytes);
  });
  if (auto st = r.status(); !st) return base::fail(st.error());

  auto contact = [](const json& e, Contact& c) { return readRecord<Contact>(e, "Contact", readContact, c); };
  if (auto st = readDict(v, "contacts", "map[string]Contact", doc.Contacts, contact); !st)
    return base::fail(st.error());
  auto file = [](const json& e, DriveEntry& f) { return readRecord<DriveEntry>(e, "DriveEntry", readFile, f); };
  if (auto st = readDict(v, "files", "map[string]DriveEntry", doc.Files, file); !st)
    return base::fail(st.error());
  return doc;
}

base::Result<std::string> SealDoc(const cx1::crypto::PrivateKey& priv, const StateDoc& doc) {
  cx1::crypto::PublicKey self{cx1::crypto::PublicBytes(priv)};
  std::string text = MarshalDoc(doc);
  auto box = cx1::crypto::EncryptForRecipient(self, base::asBytes(text), {});
  if (!box) return base::failf("seal encrypt: %w", box.error());
  base::Bytes blob(box->EphemeralPubkey.begin(), box->EphemeralPubkey.end());
  blob.insert(blob.end(), box->Sealed.begin(), box->Sealed.end());
  return base::base64Encode(blob);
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
    *o = *x;
    for (const auto& [k, v] : *y) (*o)[k] = v;
  }

  Held<Draft> drafts;
  for (const auto* side : {&a.Drafts, &b.Drafts})
    for (const Draft& d : *side) {
      auto it = drafts.byID.find(d.ID);
      if (it == drafts.byID.end()) {
        drafts.order.push_back(d.ID);
        drafts.byID.emplace(d.ID, d);
      } else if (draftWins(d, &it->second)) {
        it->second = d;
      }
    }
  for (const auto& id : drafts.order) out.Drafts.push_back(std::move(drafts.byID[id]));
  sortStableAsc(out.Drafts);
  if (out.Drafts.size() > MaxDrafts) out.Drafts.erase(out.Drafts.begin(), out.Drafts.end() - MaxDrafts);

  Held<SentItem> sent;
  for (const auto* side : {&a.Sent, &b.Sent})
    for (const SentItem& s : *side) {
      auto it = sent.byID.find(s.MsgID);
      if (it == sent.byID.end()) {
        sent.order.push_back(s.MsgID);
        sent.byID.emplace(s.MsgID, s);
      } else if (utf16Len(it->second.Body) < utf16Len(s.Body) || it->second.Ts < s.Ts) {
        // The copy with the longer body carries more of the mail; else the newer one.
        it->second = s;
      }
    }
  for (const auto& id : sent.order) out.Sent.push_back(std::move(sent.byID[id]));
  sortStableDesc(out.Sent);
  if (out.Sent.size() > MaxSent) out.Sent.resize(MaxSent);

  mergeDict(out.Contacts, a.Contacts, b.Contacts);
  mergeDict(out.Files, a.Files, b.Files);
  return out;
}

}  // namespace core
