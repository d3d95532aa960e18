/*
 * foldCase lowers ASCII letters and the UTF-8 Latin-1 and sharp-s capitals byte by byte. build
 * runs it once over each row's fields and keeps keys_ and texts_ as parallel vectors in list
 * order. match folds the query the same way, splits it on spaces, tabs and newlines, and returns
 * the keys whose text contains every word.
 */
#include "app/searchlogic.h"

namespace app {

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      // Adding 32 maps 'A' (0x41) to 'a' (0x61).
      out += static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < s.size()) {
      // U+00C0..U+00DE are the capitals of U+00E0..U+00FE, but for U+00D7 (×).
      auto n = static_cast<unsigned char>(s[i + 1]);
      // Example: Ä is C3 84, and 0x84 + 0x20 = 0xA4 gives ä as C3 A4; a C3 at the very end of s
      // falls through to the plain copy.
      if (n >= 0x80 && n <= 0x9E && n != 0x97) n = static_cast<unsigned char>(n + 0x20);
      out += static_cast<char>(c);
      out += static_cast<char>(n);
      // The continuation byte is consumed here and not looked at again.
      ++i;
    } else if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBA &&
               static_cast<unsigned char>(s[i + 2]) == 0x9E) {
      out += "\xC3\x9F";  // ẞ -> ß
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void SearchIndex::build(const std::string& mode, const MailList& mails, const core::StateDoc& doc) {
  keys_.clear();
  texts_.clear();
  auto add = [&](std::string key, std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto p : parts) {
      text += foldCase(p);
      // The newline after each field means no query word, which never contains one, can match
      // across two fields.
      text += '\n';
    }
    keys_.push_back(std::move(key));
    texts_.push_back(std::move(text));
  };
  if (mode == "sent") {
    // The s: and d: prefixes keep sent and draft keys apart from inbox keys, which are the bare
    // message IDs.
    for (const auto& s : doc.LiveSent()) add("s:" + s.MsgID, {s.Subject, s.To, s.Body});
    return;
  }
  if (mode == "drafts") {
    for (const auto& d : doc.LiveDrafts()) add("d:" + d.ID, {d.Subject, d.To, d.Body});
    return;
  }
  // Any mode other than sent or drafts indexes the visible inbox.
  for (const auto& m : inboxVisible(mails, doc)) {
    std::string names;
    for (const auto& a : m->Attachments) names += a.Name + "\n";
    add(m->MsgID, {m->Subject, m->Body, senderName(*m, doc), m->SenderPub, names});
  }
}

std::vector<std::string> SearchIndex::match(std::string_view query) const {
  std::vector<std::string> words;
  const std::string q = foldCase(query);
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && (q[i] == ' ' || q[i] == '\t' || q[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < q.size() && q[j] != ' ' && q[j] != '\t' && q[j] != '\n') ++j;
    if (j > i) words.push_back(q.substr(i, j - i));
    i = j;
  }
  // A query of only white space returns every key.
  if (words.empty()) return keys_;
  std::vector<std::string> out;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    bool all = true;
    for (const auto& w : words)
      if (texts_[k].find(w) == std::string::npos) {
        all = false;
        break;
      }
    if (all) out.push_back(keys_[k]);
  }
  return out;
}

}  // namespace app
