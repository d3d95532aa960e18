#pragma once
// Turning a received mail into the reader's page: an allow-list HTML sanitizer for
// bodies written by strangers, the rewriting of "cid:" image references to the
// reader's private blob scheme, and the page around the body.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/mail.h"

namespace re2 {
class RE2;
}

namespace core {

// One attribute rule: the attribute survives on the named elements (all allowed
// elements when elements is empty) if its value matches pattern (any value when
// pattern is null). A style rule filters the value per declaration instead.
struct attrRule {
  std::set<std::string> attrs;
  std::set<std::string> elements;
  const re2::RE2* pattern = nullptr;
  bool style = false;
};

struct sanitizePolicy {
  std::set<std::string> allowed;      // kept with their surviving attributes
  std::set<std::string> dropWhole;    // removed together with everything inside
  std::set<std::string> bareUnwrap;   // lose their tags when left without attributes
  std::vector<attrRule> attrRules;
  std::set<std::string> styleProps;   // properties an inline style may keep
};

// The mail policy; built once, read-only afterwards, safe from any thread.
const sanitizePolicy& mailPolicy();

// Whether an inline style value may stay.
bool styleValueOK(std::string_view v);

// body with its "cid:NAME" src/href references pointed at the blob of the
// attachment called NAME (compared without regard to case).
std::string rewriteCID(std::string_view body, const std::vector<Attachment>& atts);

// in cleaned by mailPolicy: allowed elements with their surviving attributes,
// everything else reduced to escaped text or removed.
std::string SanitizeMailHTML(std::string_view in);

// The complete, self-contained reader page for m.
std::string BuildReaderHTML(const Mail& m);
// The same page with the sender shown as sender (escaped here); with
// saveLinks each attachment chip is a cx-mail://save/<sha> link.
std::string BuildReaderHTML(const Mail& m, std::string_view sender, bool saveLinks);

// A media type from the file name's extension; application/octet-stream if unknown.
std::string MimeByName(std::string_view name);
// Whether MimeByName gives one of the image types the reader previews.
bool IsImageName(std::string_view name);
// unix seconds in the local time zone as DD.MM.YYYY HH:MM:SS.
std::string FormatDateDE(std::int64_t unix);

// The five-character HTML escaping used for all text and attribute values.
std::string escapeHTML(std::string_view s);

}  // namespace core
