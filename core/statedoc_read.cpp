#include "core/statedoc_read.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/jsonread.h"

namespace core::docjson {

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

// ---- the single-pass reader ----

namespace {

// One member of a record: a text or a signed 64-bit field.
template <class T>
struct Field {
  std::string_view name;
  std::string T::*text = nullptr;
  std::int64_t T::*num = nullptr;
};

template <class T>
constexpr Field<T> txt(std::string_view n, std::string T::*m) {
  return {n, m, nullptr};
}
template <class T>
constexpr Field<T> num(std::string_view n, std::int64_t T::*m) {
  return {n, nullptr, m};
}

// In the order the writer puts them, which is the order the reader tries first.
constexpr std::array kDraftFields{
    txt("id", &Draft::ID),           num("ts", &Draft::Ts),  txt("to", &Draft::To),
    txt("subject", &Draft::Subject), txt("body", &Draft::Body), num("gone", &Draft::Gone),
};
constexpr std::array kSentFields{
    txt("msg_id", &SentItem::MsgID), num("ts", &SentItem::Ts),     txt("to", &SentItem::To),
    txt("subject", &SentItem::Subject), txt("body", &SentItem::Body), num("bytes", &SentItem::Bytes),
};
constexpr std::array kContactFields{
    txt("id", &Contact::ID),         num("ts", &Contact::Ts),       num("gone", &Contact::Gone),
    txt("name", &Contact::Name),     txt("given", &Contact::Given), txt("org", &Contact::Org),
    txt("title", &Contact::Title),   txt("url", &Contact::URL),     txt("cell", &Contact::Cell),
    txt("phone", &Contact::Phone),   txt("fax", &Contact::Fax),     txt("email", &Contact::Email),
    txt("addr", &Contact::Addr),     txt("lnaddr", &Contact::Lnaddr), txt("pubkey", &Contact::Pubkey),
    txt("pgp", &Contact::PGP),       txt("note", &Contact::Note),   txt("btc", &Contact::BTC),
    txt("crypto", &Contact::Crypto),
};
constexpr std::array kFileFields{
    txt("id", &DriveEntry::ID),         num("ts", &DriveEntry::Ts),
    num("gone", &DriveEntry::Gone),     txt("name", &DriveEntry::Name),
    txt("parent", &DriveEntry::Parent), txt("kind", &DriveEntry::Kind),
    num("size", &DriveEntry::Size),     num("size_plain", &DriveEntry::SizePlain),
    txt("mime", &DriveEntry::Mime),     txt("msha", &DriveEntry::Msha),
};

// Nesting deeper than this in an unknown value is left to the DOM reader.
constexpr int kMaxSkipDepth = 128;

// Every method returns false as soon as the text leaves the forms it takes; the
// caller then gives up on the whole text. A duplicate key behaves as in the DOM:
// the last one counts, so each member first resets what it fills.
class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool document(StateDoc& d) {
    ws();
    if (p_ == end_) return false;
    if (*p_ == 'n') {
      if (!literal("null")) return false;  // a null document is an empty one
    } else {
      if (*p_ != '{') return false;
      ++p_;
      if (!eat('}')) {
        do {
          std::string_view k;
          if (!key(k) || !member(d, k)) return false;
        } while (eat(','));
        if (!eat('}')) return false;
      }
    }
    ws();
    return p_ == end_;
  }

 private:
  bool member(StateDoc& d, std::string_view k) {
    auto mark = [this](std::int64_t& v) { return numValue(v); };
    if (k == "read") return dict(d.Read, mark);
    if (k == "spam") return dict(d.Spam, mark);
    if (k == "deleted") return dict(d.Deleted, mark);
    if (k == "drafts") return list(d.Drafts, kDraftFields);
    if (k == "sent") return list(d.Sent, kSentFields);
    if (k == "contacts") return dict(d.Contacts, [this](Contact& c) { return recordValue(c, kContactFields); });
    if (k == "files") return dict(d.Files, [this](DriveEntry& f) { return recordValue(f, kFileFields); });
    return skip(0);
  }

  [[gnu::always_inline]] void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  [[gnu::always_inline]] bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view lit) {
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0)
      return false;
    p_ += lit.size();
    return true;
  }
  // Whitespace, then true when a null follows (and is consumed).
  [[gnu::always_inline]] bool null() {
    ws();
    return p_ < end_ && *p_ == 'n' && literal("null");
  }

  // A string at p_ (its opening quote), decoded into out.
  bool string(std::string& out) {
    ++p_;
    out.clear();
    const char* run = p_;
    for (;;) {
      p_ += plainPrefix(p_, end_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) return false;  // a raw control character
      std::size_t n = utf8SeqLen(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (n == 0) return false;
      p_ += n;
    }
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      char c = *p_++;
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      v = v << 4 | d;
    }
    return true;
  }

  // An escape sequence at p_ (its backslash), appended to out as UTF-8.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned lo;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // An object member's key and its colon. A key without escapes is read in
  // place; k stays valid until the next key.
  bool key(std::string_view& k) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* s = p_ + 1;
    const char* q = s + plainPrefix(s, end_);
    if (q < end_ && *q == '"') {
      k = std::string_view(s, static_cast<std::size_t>(q - s));
      p_ = q + 1;
    } else {
      if (!string(key_)) return false;
      k = key_;
    }
    return eat(':');
  }

  // Whitespace, then, when the next key is name written as is, that key and its colon.
  [[gnu::always_inline]] bool keyIs(std::string_view name) {
    ws();
    std::size_t n = name.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 3 || *p_ != '"' || p_[n + 1] != '"' || p_[n + 2] != ':')
      return false;
    for (std::size_t j = 0; j < n; j++)
      if (p_[1 + j] != name[j]) return false;
    p_ += n + 3;
    return true;
  }

  // An integer that fits a signed 64-bit value; fractions and exponents are not taken.
  bool integer(std::int64_t& out) {
    bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (v > maxPos + (neg ? 1 : 0)) return false;
    out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
  }

  // A signed 64-bit value or null (which leaves 0).
  bool numValue(std::int64_t& v) {
    v = 0;
    if (null()) return true;
    return p_ < end_ && integer(v);
  }
  // A string or null (which leaves it empty).
  bool textValue(std::string& s) {
    if (null()) {
      s.clear();
      return true;
    }
    return p_ < end_ && *p_ == '"' && string(s);
  }

  // Any well-formed value, read and dropped.
  bool skip(int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(scratch_);
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '{':
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (eat('}')) return true;
        do {
          std::string_view k;
          if (!key(k) || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      case '[':
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      default: {
        std::int64_t v;
        return integer(v);
      }
    }
  }

  // A record object, or null (which leaves it as it is).
  template <class T, std::size_t N>
  bool recordValue(T& r, const std::array<Field<T>, N>& fields) {
    if (null()) return true;
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (eat('}')) return true;
    std::size_t next = 0;
    do {
      // Written fields come in table order, some left out: look ahead first.
      std::size_t i = next;
      while (i < N && !keyIs(fields[i].name)) i++;
      if (i == N) {
        std::string_view k;
        if (!key(k)) return false;
        for (std::size_t j = 0; j < N; j++)
          if (fields[j].name == k) {
            i = j;
            break;
          }
      }
      if (i == N) {
        if (!skip(0)) return false;
        continue;
      }
      next = i + 1;
      const Field<T>& f = fields[i];
      if (!(f.text ? textValue(r.*f.text) : numValue(r.*f.num))) return false;
    } while (eat(','));
    return eat('}');
  }

  template <class T, std::size_t N>
  bool list(std::vector<T>& v, const std::array<Field<T>, N>& fields) {
    v.clear();
    if (null()) return true;
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    if (eat(']')) return true;
    do {
      if (!recordValue(v.emplace_back(), fields)) return false;
    } while (eat(','));
    return eat(']');
  }

  // A dictionary; written documents list their keys in ascending order, so the
  // usual insertion is at the end.
  template <class T, class One>
  bool dict(std::map<std::string, T>& m, One one) {
    m.clear();
    if (null()) return true;
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (eat('}')) return true;
    std::string k;
    do {
      ws();
      if (p_ == end_ || *p_ != '"' || !string(k) || !eat(':')) return false;
      typename std::map<std::string, T>::iterator it;
      if (m.empty() || m.rbegin()->first < k) {
        it = m.emplace_hint(m.end(), std::move(k), T{});
      } else {
        it = m.try_emplace(std::move(k)).first;
        it->second = T{};
      }
      if (!one(it->second)) return false;
    } while (eat(','));
    return eat('}');
  }

  const char* p_;
  const char* end_;
  std::string key_;      // an escaped key, decoded
  std::string scratch_;  // a string in a skipped value
};

}  // namespace

std::optional<StateDoc> readFast(std::string_view json) {
  StateDoc doc;
  if (!Parser(json).document(doc)) return std::nullopt;
  return doc;
}

// ---- the DOM reader ----

namespace {

using jsonread::json;

base::Error typeError(const json& v, std::string_view where, std::string_view want) {
  return base::errorf("json: cannot unmarshal %s into %s of type %s", jsonread::describe(v), where, want);
}

// One bad value from another device must not cost the rest of the document:
// the record (or mark, or collection) that holds it is dropped and logged.
void dropped(std::string_view what, const base::Error& err) {
  base::logf("WARN: Zustand: %s verworfen: %v", what, err);
}

// A dictionary field of the document; absent or null leaves it empty.
template <class T, class F>
void readDict(const json& doc, const char* key, std::string_view want, std::map<std::string, T>& out, F one) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  std::string where = std::string("StateDoc.") + key;
  if (!it->is_object()) {
    dropped(where, typeError(*it, where, want));
    return;
  }
  for (const auto& [k, v] : it->items()) {
    T t{};
    if (!v.is_null())
      if (auto st = one(v, t); !st) {
        dropped(base::format("%s[%q]", where, k), st.error());
        continue;
      }
    out[k] = std::move(t);
  }
}

// A list field of the document, each record read by one(Reader&, T&).
template <class T, class F>
void readList(const json& doc, const char* key, std::string_view record, std::vector<T>& out, F one) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  std::string where = std::string("StateDoc.") + key;
  if (!it->is_array()) {
    dropped(where, typeError(*it, where, "list"));
    return;
  }
  for (std::size_t i = 0; i < it->size(); i++) {
    jsonread::Reader r((*it)[i], record);
    T t{};
    if (r.ok()) one(r, t);
    if (auto st = r.status(); !st) {
      dropped(base::format("%s[%d]", where, i), st.error());
      continue;
    }
    out.push_back(std::move(t));
  }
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

}  // namespace

base::Result<StateDoc> readDom(std::string_view text) {
  auto parsed = jsonread::parse(base::asBytes(text));
  if (!parsed) return base::fail(parsed.error());
  const json& v = *parsed;
  StateDoc doc;
  // A null document is an empty one; anything else but an object is not a document.
  if (v.is_null()) return doc;
  if (!v.is_object()) return base::fail(typeError(v, "StateDoc", "object"));

  for (auto [key, dict] : {std::pair{"read", &doc.Read}, {"spam", &doc.Spam}, {"deleted", &doc.Deleted}})
    readDict(v, key, "map[string]int64", *dict, readMark);

  readList(v, "drafts", "Draft", doc.Drafts, [](jsonread::Reader& e, Draft& d) {
    e.get("id", d.ID);
    e.get("ts", d.Ts);
    e.get("to", d.To);
    e.get("subject", d.Subject);
    e.get("body", d.Body);
    e.get("gone", d.Gone);
  });
  readList(v, "sent", "SentItem", doc.Sent, [](jsonread::Reader& e, SentItem& s) {
    e.get("msg_id", s.MsgID);
    e.get("ts", s.Ts);
    e.get("to", s.To);
    e.get("subject", s.Subject);
    e.get("body", s.Body);
    e.get("bytes", s.Bytes);
  });

  auto contact = [](const json& e, Contact& c) { return readRecord<Contact>(e, "Contact", readContact, c); };
  readDict(v, "contacts", "map[string]Contact", doc.Contacts, contact);
  auto file = [](const json& e, DriveEntry& f) { return readRecord<DriveEntry>(e, "DriveEntry", readFile, f); };
  readDict(v, "files", "map[string]DriveEntry", doc.Files, file);
  return doc;
}

}  // namespace core::docjson
