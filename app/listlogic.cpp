/*
 * Derives, without touching any widget, what each list mode shows from the account state.
 * folderKeys builds the ordered row keys: prefixes d:, s:, c: and f: mark drafts, sent items,
 * contacts and drive entries, and bare ids are inbox mails. rowText turns one such key back into
 * its two lines of text. Drive helpers list a folder and build its breadcrumb, and sender and
 * reply helpers match a mail's key against live contacts. The rest builds subjects, quotes and
 * small HTML pages, and keeps read marks in doc.Read, whose values only rise and whose low bit
 * means read.
 */
#include "app/listlogic.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/format.h"
#include "core/drive.h"
#include "core/sanitize.h"

namespace app {

namespace {

// substr clamps to the length of s, so a shorter s simply fails the compare instead of throwing.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Null both for an unknown id and for an entry whose Gone mark is set, so callers treat removed
// and missing entries alike.
const core::DriveEntry* liveEntry(const core::StateDoc& doc, const std::string& id) {
  auto it = doc.Files.find(id);
  if (it == doc.Files.end() || it->second.Gone != 0) return nullptr;
  return &it->second;
}

}  // namespace

// substr clamps n, so an n larger than s returns all of s.
std::string prefix(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

MailList inboxVisible(const MailList& mails, const core::StateDoc& doc) {
  MailList out;
  out.reserve(mails.size());
  for (const auto& m : mails)
    if (!doc.Deleted.contains(m->MsgID)) out.push_back(m);
  return out;
}

std::vector<core::DriveEntry> driveEntriesOf(const core::StateDoc& doc, const std::string& parent) {
  std::vector<core::DriveEntry> dirs, files;
  for (const auto& [id, e] : doc.Files) {
    // Gone entries are skipped; Kind "d" marks a folder, and every other kind is listed among the
    // files.
    if (e.Gone != 0 || core::VisibleParent(doc, e) != parent) continue;
    (e.Kind == "d" ? dirs : files).push_back(e);
  }
  // std::string compares bytes as unsigned values, which is the order wanted.
  auto byName = [](const core::DriveEntry& a, const core::DriveEntry& b) { return a.Name < b.Name; };
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  std::stable_sort(files.begin(), files.end(), byName);
  // Files are appended after the sorted folders: folders b and a with file c come out as a, b, c.
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

std::string driveCrumbNameOf(const core::StateDoc& doc, const std::string& parent) {
  std::vector<std::string> names;
  std::string cur = parent;
  // The bound ends a cycle of parent references that another device may have written.
  for (int step = 0; !cur.empty() && step < 32; ++step) {
    auto it = doc.Files.find(cur);
    // An id missing from Files ends the walk quietly, and the names gathered so far are still
    // used; entries marked Gone are still named.
    if (it == doc.Files.end()) break;
    // Prepending while walking upward puts the root first: c inside b inside a gives "a / b / c".
    names.insert(names.begin(), it->second.Name);
    cur = it->second.Parent;
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += " / ";
    out += names[i];
  }
  return out;
}

// Mebibytes and gibibytes use powers of two, while kilobytes divide by 1000 and start at 1000
// bytes: 999 gives "999 B", 1500 gives "1.5 kB", 3145728 gives "3.0 MiB". Negative counts take the
// byte branch.
std::string fmtSize(std::int64_t b) {
  char buf[64];
  if (b >= (std::int64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(b) / static_cast<double>(std::int64_t{1} << 30));
  else if (b >= (std::int64_t{1} << 20))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / static_cast<double>(std::int64_t{1} << 20));
  else if (b < 1000)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
  else
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(b) / 1000.0);
  return buf;
}

// An unknown mode falls through to the inbox, like folderLabelFor's default; driveParent is used
// only for "drv".
std::vector<std::string> folderKeys(const std::string& mode, const MailList& mails, const core::StateDoc& doc,
                                    const std::string& driveParent) {
  std::vector<std::string> keys;
  if (mode == "sent") {
    for (const auto& s : doc.LiveSent()) keys.push_back("s:" + s.MsgID);
  } else if (mode == "drafts") {
    for (const auto& d : doc.LiveDrafts()) keys.push_back("d:" + d.ID);
  } else if (mode == "ab") {
    for (const auto& c : doc.LiveContacts()) keys.push_back("c:" + c.ID);
  } else if (mode == "drv") {
    for (const auto& e : driveEntriesOf(doc, driveParent)) keys.push_back("f:" + e.ID);
  } else {
    for (const auto& m : inboxVisible(mails, doc)) keys.push_back(m->MsgID);
  }
  return keys;
}

std::string metaLine(const core::Mail& m, const std::string& sender) {
  std::string s = sender + " · " + core::FormatDateDE(m.ReceivedAt);
  if (!m.Attachments.empty()) s += " 📎";
  if (m.ReceivedSats > 0) s += " ⚡";
  return s;
}

RowText rowText(const std::string& key, const core::StateDoc& doc, const MailIndex& byID) {
  static const std::string noSubject = "(ohne Betreff)";
  const RowText gone{"(gelöscht)", "", false};
  if (hasPrefix(key, "d:")) {
    const std::string id = key.substr(2);
    for (const auto& d : doc.Drafts)
      if (d.ID == id && d.Gone == 0)
        return {d.Subject.empty() ? noSubject : d.Subject,
                "Entwurf · An: " + d.To + " · " + core::FormatDateDE(d.Ts), false};
    // Drafts are found by a linear scan, and a removed or unknown draft yields the placeholder
    // row, so a stale list can still be drawn.
    return gone;
  }
  if (hasPrefix(key, "s:")) {
    const std::string id = key.substr(2);
    for (const auto& s : doc.Sent)
      if (s.MsgID == id)
        return {s.Subject.empty() ? noSubject : s.Subject, "An: " + s.To + " · " + core::FormatDateDE(s.Ts) + " ✓",
                false};
    // Sent items are matched by MsgID alone.
    return gone;
  }
  if (hasPrefix(key, "c:")) {
    auto it = doc.Contacts.find(key.substr(2));
    if (it == doc.Contacts.end() || it->second.Gone != 0) return gone;
    const auto& c = it->second;
    std::string second = c.Org;
    const std::string& addr = c.Lnaddr.empty() ? c.Email : c.Lnaddr;
    // The separator is added only when both parts exist: org "A" and address "x" give "A · x", and
    // no org gives just "x".
    if (!addr.empty()) second += (second.empty() ? "" : " · ") + addr;
    return {core::ContactDisplay(c), second, false};
  }
  if (hasPrefix(key, "f:")) {
    const auto* e = liveEntry(doc, key.substr(2));
    if (!e) return gone;
    if (e->Kind == "d") return {"📁 " + e->Name, "", false};
    return {"📄 " + e->Name, fmtSize(e->SizePlain), false};
  }
  // Any other key is an inbox message id. The read flag is computed first, so a mail no longer in
  // the index keeps its read styling on the placeholder row.
  const bool read = isRead(doc, key);
  auto it = byID.find(key);
  if (it == byID.end()) return {gone.first, "", read};
  const auto& m = *it->second;
  // An undecodable mail shows its decode error in place of the sender line.
  if (m.unreadable()) return {UnreadableTitle, m.DecodeError + " · " + core::FormatDateDE(m.ReceivedAt), read};
  std::string first = m.Subject.empty() ? noSubject : m.Subject;
  if (m.Signup) first = "[🔑 Registrierung] " + first;
  return {first, metaLine(m, senderName(m, doc)), read};
}

std::string folderLabelFor(const std::string& mode, const std::string& crumb) {
  if (mode == "ab") return "Adressbuch";
  if (mode == "drv") return crumb.empty() ? "Laufwerk" : "🗂 " + crumb;
  if (mode == "sent") return "Gesendet";
  if (mode == "drafts") return "Entwürfe";
  // Unknown modes get the inbox title, since folderKeys lists the inbox for them.
  return "Posteingang";
}

std::string unreadablePage(const core::Mail& m) {
  return "<html><body style='font-family:sans-serif;padding:16px'><h3>" + escHTML(UnreadableTitle) + "</h3><p>" +
         escHTML(m.DecodeError) + "</p><p>Eingang " + escHTML(core::FormatDateDE(m.ReceivedAt)) + " · Nr. " +
         std::to_string(m.Seq) + "</p></body></html>";
}

namespace {

// A key as written in a contact card, compared the way the sender's key is
// stored: lowercase, without any white space.
std::string normalKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty sender key returns null before the scan, so contacts without a pubkey never match it;
// the first matching contact in the given order wins.
const core::Contact* contactOf(const core::Mail& m, const std::vector<core::Contact>& live) {
  const std::string key = normalKey(m.SenderPub);
  if (key.empty()) return nullptr;
  for (const auto& c : live)
    if (normalKey(c.Pubkey) == key) return &c;
  return nullptr;
}

}  // namespace

std::string replyRecipient(const core::Mail& m, const core::StateDoc& doc) {
  const std::string key = normalKey(m.SenderPub);
  if (!key.empty())
    for (const auto& c : doc.LiveContacts()) {
      // Unlike senderName, a matching contact without any address does not end the search. Later
      // contacts with the same key are tried before falling back to SenderShort.
      if (normalKey(c.Pubkey) != key) continue;
      const std::string& addr = c.Lnaddr.empty() ? c.Email : c.Lnaddr;
      if (!addr.empty()) return addr;
    }
  return m.SenderShort;
}

std::string senderName(const core::Mail& m, const core::StateDoc& doc) {
  const auto live = doc.LiveContacts();
  if (const core::Contact* c = contactOf(m, live)) {
    // The trimmed Name wins over the trimmed Given. With neither, the result is SenderShort with a
    // trailing ellipsis, or empty when SenderShort is empty.
    std::string name = std::string(base::trimSpace(c->Name));
    if (name.empty()) name = std::string(base::trimSpace(c->Given));
    if (!name.empty()) return name;
  }
  return m.SenderShort.empty() ? std::string() : m.SenderShort + "…";
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular; 0 and negative counts take the plural.
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string replySubject(const std::string& subject) {
  // The test is a plain byte prefix, so "re: x" becomes "Re: re: x" and " Re: x" gets a second
  // prefix.
  if (hasPrefix(subject, "Re:")) return subject;
  return "Re: " + subject;
}

// Each input character is replaced once, so already escaped text is escaped again: "&lt;" becomes
// "&amp;lt;".
std::string escHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sentItemPage(const core::SentItem& s) {
  // The body is plain text: its line breaks are kept, long lines wrap.
  return "<html><body style='font-family:sans-serif;padding:16px'><h3>" + escHTML(s.Subject) +
         "</h3><pre style='white-space:pre-wrap;font-family:inherit'>" + escHTML(s.Body) + "</pre></body></html>";
}

bool isRead(const core::StateDoc& doc, const std::string& msgID) { return doc.IsRead(msgID); }

bool setRead(core::StateDoc& doc, const std::string& msgID, bool read) {
  auto it = doc.Read.find(msgID);
  // A missing mark counts as unread: asking for unread changes nothing, and asking for read writes
  // 1.
  if (it == doc.Read.end()) {
    if (!read) return false;
    doc.Read[msgID] = 1;
    return true;
  }
  // Bit 0 already matches the wanted state, so nothing is written and the value is not raised
  // needlessly.
  if (((it->second & 1) != 0) == read) return false;
  // Twice a fresh stamp keeps the order of changes made on different devices;
  // the low bit carries the state.
  std::int64_t v = 2 * core::reStamp(it->second / 2) + (read ? 1 : 0);
  // Equal bits returned above, so the old value has the opposite low bit and old+1 has the wanted
  // one. Old 5 (read) set to unread gives at least 6 when the fresh stamp is not larger.
  if (v <= it->second) v = it->second + 1;
  it->second = v;
  return true;
}

std::size_t unreadCount(const MailList& mails, const core::StateDoc& doc) {
  std::size_t n = 0;
  for (const auto& m : mails)
    if (!doc.Deleted.contains(m->MsgID) && !isRead(doc, m->MsgID)) ++n;
  return n;
}

namespace {

// The text of an HTML body, roughly: tags dropped, block ends as line breaks,
// the common entities decoded.
std::string htmlText(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      auto end = html.find('>', i);
      // A '<' with no closing '>' ends the text: everything from it on is dropped.
      if (end == std::string_view::npos) break;
      std::string tag;
      // At most four lowercased characters after '<' are collected, enough to tell "br", "/p",
      // "/div", "/li" and "/h" apart; attributes never reach the test.
      for (std::size_t j = i + 1; j < end && tag.size() < 4; ++j) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j])));
      if (tag.starts_with("br") || tag.starts_with("/p") || tag.starts_with("/div") || tag.starts_with("/li") ||
          tag.starts_with("/h"))
        out += '\n';
      i = end + 1;
      continue;
    }
    if (html[i] == '&') {
      static constexpr std::pair<std::string_view, char> ents[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      bool hit = false;
      // Only these six entities are decoded; any other '&' is copied as it stands by the
      // fall-through below.
      for (auto [e, c] : ents)
        if (html.substr(i, e.size()) == e) {
          out += c;
          i += e.size();
          hit = true;
          break;
        }
      if (hit) continue;
    }
    out += html[i++];
  }
  return out;
}

}  // namespace

std::string quoteBody(const core::Mail& m, const std::string& sender) {
  // A body counts as HTML when it merely contains both '<' and '>' somewhere.
  const bool html = m.Body.find('<') != std::string::npos && m.Body.find('>') != std::string::npos;
  std::string text = html ? htmlText(m.Body) : m.Body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out = "\n\nAm " + core::FormatDateDE(m.ReceivedAt) + " schrieb " + sender + ":\n";
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A line ending in CRLF loses its CR, so the CR does not end up inside the quote.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line or one already quoted gets ">" without a space, so quotes stack: "hi", "",
    // ">x" become "> hi", ">", ">>x".
    out += line.empty() || line.front() == '>' ? ">" : "> ";
    out += line;
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string forwardSubject(const std::string& subject) {
  if (hasPrefix(subject, "Fwd:")) return subject;
  return "Fwd: " + subject;
}

std::string attachmentLabel(const std::vector<core::ComposeAttachment>& atts) {
  if (atts.empty()) return "📎 keine Anhänge";
  std::string out = "📎 ";
  for (std::size_t i = 0; i < atts.size(); ++i) {
    char size[32];
    // 1048576 bytes count as one MB here: 1572864 bytes show as "(1.5 MB)".
    std::snprintf(size, sizeof size, " (%.1f MB)", static_cast<double>(atts[i].Bytes.size()) / 1048576.0);
    if (i) out += ", ";
    out += atts[i].Name + size;
  }
  return out;
}

std::pair<std::string, bool> parseCXBlobURI(std::string_view uri) {
  constexpr std::string_view scheme = "cx-mail://blob/";
  // The scheme compare is case-sensitive; hex digits of either case pass, and the digest is
  // returned as written.
  if (!hasPrefix(uri, scheme)) return {"", false};
  std::string_view rest = uri.substr(scheme.size());
  // Everything from the first '?' or '#' is cut before the length check, so a digest followed by a
  // query still parses.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.size() != 64) return {"", false};
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return {"", false};
  return {std::string(rest), true};
}

}  // namespace app
