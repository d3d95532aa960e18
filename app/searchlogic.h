#pragma once
// Searching a folder while the user types: every row's searchable text is
// folded once into an index, so a keystroke only scans prepared bytes.
#include <string>
#include <string_view>
#include <vector>

#include "app/listlogic.h"

namespace app {

// s with ASCII letters and the Latin-1 capitals (Ä, Ö, Ü, À…Þ) in lower case
// and ẞ as ß; everything else, invalid UTF-8 included, unchanged.
std::string foldCase(std::string_view s);

class SearchIndex {
 public:
  // The rows of a folder mode ("inbox", "sent", "drafts") in list order: for a
  // mail its subject, body, sender name and attachment names.
  void build(const std::string& mode, const MailList& mails, const core::StateDoc& doc);
  // The keys of the rows holding every word of query (white space separates
  // words; case does not matter), in list order; all rows for a blank query.
  std::vector<std::string> match(std::string_view query) const;
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> texts_;  // folded, one per key
};

}  // namespace app
