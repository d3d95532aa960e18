#include "core/sanitize.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

namespace core {
namespace {

// The patterns are compiled once and shared read-only; RE2 runs in linear time,
// so hostile attribute values cannot make the sanitizer crawl.
struct patterns {
  RE2 href{"^(?i)(https?:|mailto:)"};
  RE2 imgSrc{"^(?i)(cx-mail://blob/[0-9a-f]{64}|data:image/(png|jpe?g|gif|webp);base64,)"};
  RE2 legacyAttr{"^(?i)[a-z0-9 #%.,()/+-]{0,32}$"};
  RE2 looksLikeHTML{"<[a-zA-Z/!][^>]*>"};
  RE2 cidSQ{R"re((?i)(src|href)(\s*=\s*')cid:([^']+)('))re"};
  RE2 cidDQ{R"re((?i)(src|href)(\s*=\s*")cid:([^"]+)("))re"};
  RE2 fontAttr{"^(?i)[a-z0-9 ,#'%.+-]{0,64}$"};
  RE2 align{"(?i)^(left|right|center|justify|top|middle|bottom)$"};
};

const patterns& pats() {
  static const patterns p;
  return p;
}

sanitizePolicy makePolicy() {
  const patterns& p = pats();
  sanitizePolicy pol;
  pol.allowed = {"p",  "br",    "hr",    "i",     "b",       "u",        "em",  "strong", "small", "big",  "sub",
                 "sup", "blockquote", "pre", "code", "span", "div",      "font", "center", "h1",   "h2",   "h3",
                 "h4", "h5",    "h6",    "ul",    "ol",      "li",       "dl",  "dt",     "dd",    "table", "thead",
                 "tbody", "tfoot", "tr", "td",    "th",      "caption",  "colgroup", "col", "a",    "img"};
  pol.dropWhole = {"style", "script", "iframe", "frame",    "object",  "embed",    "form",     "link",
                   "meta",  "base",   "title",  "svg",      "math",    "applet",   "frameset", "noembed",
                   "noframes", "noscript", "nostyle"};
  pol.bareUnwrap = {"a", "big", "font", "img"};
  pol.attrRules = {
      {{"href"}, {"a"}, &p.href, false},
      {{"alt", "title", "width", "height"}, {"img"}, nullptr, false},
      {{"src"}, {}, &p.imgSrc, false},
      {{"color", "size", "face"}, {"font"}, &p.fontAttr, false},
      {{"align", "valign"}, {}, &p.align, false},
      {{"width", "height", "bgcolor", "border", "cellpadding", "cellspacing", "colspan", "rowspan", "span", "start",
        "nowrap"},
       {},
       &p.legacyAttr,
       false},
      {{"style"}, {}, nullptr, true},
  };
  pol.styleProps = {"color",          "background-color", "font-family",   "font-size",     "font-style",
                    "font-weight",    "text-align",       "text-decoration", "text-indent", "line-height",
                    "letter-spacing", "width",            "height",        "max-width",     "margin",
                    "margin-top",     "margin-right",     "margin-bottom", "margin-left",   "padding",
                    "padding-top",    "padding-right",    "padding-bottom", "padding-left", "border",
                    "border-top",     "border-right",     "border-bottom", "border-left",   "border-color",
                    "border-width",   "border-style",     "border-radius", "display",       "list-style-type",
                    "vertical-align", "float",            "white-space"};
  return pol;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case for ASCII and the Latin-1 letters (À-Þ), enough for the file
// names that mail programs put into content ids.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC3 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
      out += static_cast<char>(c);
      out += static_cast<char>(d);
      ++i;
      continue;
    }
    out += lowerASCII(static_cast<char>(c));
  }
  return out;
}

bool isCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimCSS(std::string_view s) {
  while (!s.empty() && isCSSSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isCSSSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a style attribute into declarations the way a CSS parser does: a ";"
// inside a string or parentheses does not end a declaration. A declaration that
// holds anything our split could disagree with a browser about (a comment,
// braces or brackets, an unterminated string, unbalanced parentheses) is
// marked unsafe and dropped, so the browser sees exactly the declarations we
// checked.
struct decl {
  std::string_view text;
  bool safe = true;
};

std::vector<decl> splitDecls(std::string_view s) {
  std::vector<decl> out;
  std::size_t start = 0;
  int depth = 0;
  char quote = 0;
  bool safe = true;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == ';' && quote == 0 && depth == 0)) {
      out.push_back({s.substr(start, i - start), safe && quote == 0 && depth == 0});
      start = i + 1;
      safe = true;
      quote = 0;
      depth = 0;
      continue;
    }
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\n' || c == '\r' || c == '\f') safe = false;
      continue;
    }
    switch (c) {
      case '"':
      case '\'': quote = c; break;
      case '(': ++depth; break;
      case ')':
        if (depth == 0) safe = false;
        else --depth;
        break;
      case '{':
      case '}':
      case '[':
      case ']': safe = false; break;
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '*') safe = false;
        break;
      case '*':
        if (i + 1 < s.size() && s[i + 1] == '/') safe = false;
        break;
      default: break;
    }
  }
  return out;
}

// The declarations of a style attribute that the policy keeps, as
// "property:value" joined by ";"; empty when none survive.
std::string filterStyle(std::string_view v, const sanitizePolicy& pol) {
  std::string out;
  for (const decl& d : splitDecls(v)) {
    if (!d.safe) continue;
    std::size_t colon = d.text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string prop(trimCSS(d.text.substr(0, colon)));
    for (char& c : prop) c = lowerASCII(c);
    std::string_view val = trimCSS(d.text.substr(colon + 1));
    if (val.empty() || !pol.styleProps.contains(prop) || !styleValueOK(val)) continue;
    if (!out.empty()) out += ';';
    out += prop;
    out += ':';
    out += val;
  }
  return out;
}

std::string elementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : name) c = lowerASCII(c);
  return name;
}

// The attributes of an allowed element that the policy keeps, serialised with
// a leading space each.
std::string keptAttributes(const std::string& elem, const GumboVector& attrs, const sanitizePolicy& pol) {
  std::string out;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string name(a->name);
    std::string_view value(a->value);
    std::string kept;
    bool ok = false;
    for (const attrRule& r : pol.attrRules) {
      if (!r.attrs.contains(name) || (!r.elements.empty() && !r.elements.contains(elem))) continue;
      if (r.style) {
        kept = filterStyle(value, pol);
        ok = !kept.empty();
      } else if (r.pattern == nullptr || RE2::PartialMatch(value, *r.pattern)) {
        kept = std::string(value);
        ok = true;
      }
      if (ok) break;
    }
    if (!ok) continue;
    out += ' ';
    out += name;
    out += "=\"";
    out += escapeHTML(kept);
    out += '"';
  }
  return out;
}

bool isVoid(const std::string& n) { return n == "br" || n == "hr" || n == "img" || n == "col"; }

bool isHeading(const std::string& n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// The allowed elements whose start tag closes an open p element.
bool closesP(const std::string& n) {
  static const std::set<std::string> s = {"blockquote", "center", "div", "dl", "ol",  "p",  "ul", "pre",
                                          "table",      "hr",     "li",  "dd", "dt",  "h1", "h2", "h3",
                                          "h4",         "h5",     "h6"};
  return s.contains(n);
}

// The allowed elements of the parser's "special" category that stop the search
// for an open li, dd or dt (address, div and p do not).
bool specialStop(const std::string& n) {
  static const std::set<std::string> s = {"blockquote", "br",    "caption", "center", "col",   "colgroup", "dd",
                                          "dl",         "dt",    "h1",      "h2",     "h3",    "h4",       "h5",
                                          "h6",         "hr",    "img",     "li",     "ol",    "pre",      "table",
                                          "tbody",      "td",    "tfoot",   "th",     "thead", "tr",       "ul"};
  return s.contains(n);
}

// Where table parts may stand: a table part anywhere else would be ignored by
// the parser when the output is read again.
bool tablePartFits(const std::string& child, const std::string& parent) {
  if (child == "td" || child == "th") return parent == "tr";
  if (child == "tr") return parent == "tbody" || parent == "thead" || parent == "tfoot";
  if (child == "thead" || child == "tbody" || child == "tfoot" || child == "caption" || child == "colgroup")
    return parent == "table";
  if (child == "col") return parent == "colgroup";
  return true;
}

bool isTableContext(const std::string& n) {
  return n == "table" || n == "thead" || n == "tbody" || n == "tfoot" || n == "tr" || n == "colgroup";
}

// What a table-context parent may hold directly; anything else would be moved
// out of the table ("foster parented") when the output is parsed again.
bool fitsTableContext(const std::string& child, const std::string& parent) {
  if (parent == "table")
    return child == "caption" || child == "colgroup" || child == "thead" || child == "tbody" || child == "tfoot";
  if (parent == "tr") return child == "td" || child == "th";
  if (parent == "colgroup") return child == "col";
  return child == "tr";
}

bool allWhitespace(std::string_view s) {
  for (char c : s)
    if (!isCSSSpace(c)) return false;
  return true;
}

// One element kept in the output, with what the parser would have open at that
// point when it reads the output again. Carrying these down the stack keeps
// every check constant-time however deep the nesting.
struct outFrame {
  std::string name;
  bool pInButtonScope = false;
  bool listItemOpen = false;  // an li the next li would close
  bool defItemOpen = false;   // a dd or dt the next dd or dt would close
  bool inLink = false;
  std::size_t startEnd = 0;  // output size right after the start tag
};

// Whether the parser reading the output again would put a start tag of name as
// a child of top, so that keeping it reproduces the same tree.
bool nestsAsParsed(const std::string& name, const outFrame* top) {
  std::string parent = top ? top->name : "";
  if (!tablePartFits(name, parent)) return false;
  if (!top) return true;
  if (isTableContext(parent) && !fitsTableContext(name, parent)) return false;
  if (top->pInButtonScope && closesP(name)) return false;
  if (isHeading(name) && isHeading(parent)) return false;
  if (name == "li" && top->listItemOpen) return false;
  if ((name == "dd" || name == "dt") && top->defItemOpen) return false;
  if (name == "a" && top->inLink) return false;
  return true;
}

outFrame childFrame(const std::string& name, const outFrame* top) {
  outFrame f;
  f.name = name;
  bool scopeEdge = name == "table" || name == "td" || name == "th" || name == "caption";
  f.pInButtonScope = name == "p" || (!scopeEdge && top && top->pInButtonScope);
  f.listItemOpen = name == "li" || (!specialStop(name) && top && top->listItemOpen);
  f.defItemOpen = name == "dd" || name == "dt" || (!specialStop(name) && top && top->defItemOpen);
  f.inLink = name == "a" || (top && top->inLink);
  return f;
}

struct walkFrame {
  const GumboNode* node;
  unsigned next = 0;
  bool kept = false;  // an outFrame was pushed for this node
};

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

void sanitizeTree(const GumboNode* root, const sanitizePolicy& pol, std::string& out) {
  std::vector<walkFrame> stack;
  std::vector<outFrame> open;
  stack.push_back({root, 0, false});
  while (!stack.empty()) {
    walkFrame& f = stack.back();
    const GumboVector* kids = childrenOf(f.node);
    if (!kids || f.next >= kids->length) {
      if (f.kept) {
        if (!isVoid(open.back().name)) out += "</" + open.back().name + ">";
        open.pop_back();
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
    const outFrame* top = open.empty() ? nullptr : &open.back();
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        std::string_view text(child->v.text.text);
        if (top && isTableContext(top->name) && !allWhitespace(text)) break;
        // The parser drops one newline right after <pre>; write it back.
        if (top && top->name == "pre" && out.size() == top->startEnd && !text.empty() && text.front() == '\n')
          out += '\n';
        out += escapeHTML(text);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        std::string name = elementName(e);
        if (pol.dropWhole.contains(name)) break;
        walkFrame next{child, 0, false};
        if (e.tag_namespace == GUMBO_NAMESPACE_HTML && pol.allowed.contains(name) && nestsAsParsed(name, top)) {
          std::string attrs = keptAttributes(name, e.attributes, pol);
          if (!(attrs.empty() && pol.bareUnwrap.contains(name))) {
            out += "<" + name + attrs + ">";
            open.push_back(childFrame(name, top));
            open.back().startEnd = out.size();
            next.kept = true;
          }
        }
        stack.push_back(next);
        break;
      }
      default: break;  // comments and the document type go
    }
  }
}

// Deep nesting makes the HTML parser's scope checks walk a long stack of open
// elements for every tag (quadratic time). A rough tag scan drops start tags
// beyond kMaxDepth open elements before parsing, as browsers cap their trees.
// It only ever removes markup; what survives is still decided by the walk
// over the parsed tree.
constexpr std::size_t kMaxDepth = 512;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string capDepth(std::string_view in) {
  static const std::set<std::string> voids = {"area", "base",  "br",   "col",    "embed", "hr",  "img",
                                              "input", "link", "meta", "source", "track", "wbr", "param",
                                              "keygen", "image", "basefont", "bgsound", "frame"};
  std::vector<std::string> open;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != '<') continue;
    bool end = in[i + 1] == '/';
    std::size_t n = i + (end ? 2 : 1);
    if (n >= in.size() || !isAlpha(in[n])) continue;
    std::size_t e = n;
    while (e < in.size() && (isAlpha(in[e]) || (in[e] >= '0' && in[e] <= '9'))) ++e;
    std::string name(in.substr(n, e - n));
    for (char& c : name) c = lowerASCII(c);
    std::size_t close = in.find('>', e);
    if (close == std::string_view::npos) break;
    if (end) {
      for (std::size_t k = open.size(); k-- > 0;)
        if (open[k] == name) {
          open.resize(k);
          break;
        }
    } else if (!voids.contains(name)) {
      if (open.size() >= kMaxDepth) {
        out.append(in.substr(copied, i - copied));
        copied = close + 1;
      } else {
        open.push_back(std::move(name));
      }
    }
    i = close;
  }
  if (copied == 0) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

}  // namespace

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const sanitizePolicy& mailPolicy() {
  static const sanitizePolicy pol = makePolicy();
  return pol;
}

bool styleValueOK(std::string_view v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != ' ') s += lowerASCII(c);
  static constexpr std::string_view banned[] = {"url(",       "expression(", "expression\\", "behavior:",
                                                "-moz-binding", "javascript:", "vbscript:",  "data:",
                                                "@import",    "\\"};
  for (std::string_view b : banned)
    if (s.find(b) != std::string::npos) return false;
  return true;
}

std::string rewriteCID(std::string_view body, const std::vector<Attachment>& atts) {
  std::map<std::string, std::string> byName;
  for (const Attachment& a : atts) byName[lowerName(a.Name)] = a.SHA256;
  auto replace = [&](std::string_view in, const RE2& re) {
    std::string out;
    out.reserve(in.size());
    re2::StringPiece g[5];
    std::size_t pos = 0;
    while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, g, 5)) {
      std::size_t start = static_cast<std::size_t>(g[0].data() - in.data());
      std::size_t end = start + g[0].size();
      out.append(in.substr(pos, start - pos));
      auto hit = byName.find(lowerName(std::string_view(g[3].data(), g[3].size())));
      if (hit == byName.end()) {
        out.append(g[0].data(), g[0].size());
      } else {
        out.append(g[1].data(), g[1].size());
        out.append(g[2].data(), g[2].size());
        out += "cx-mail://blob/";
        out += hit->second;
        out.append(g[4].data(), g[4].size());
      }
      // Matches are never empty (they hold at least "src='cid:x'").
      pos = end;
    }
    if (pos < in.size()) out.append(in.substr(pos));
    return out;
  };
  std::string dq = replace(body, pats().cidDQ);
  return replace(dq, pats().cidSQ);
}

std::string SanitizeMailHTML(std::string_view in) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_BODY;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  opts.max_errors = 0;  // the parse errors of hostile input are of no use here
  std::string capped = capDepth(in);
  GumboOutput* parsed = gumbo_parse_with_options(&opts, capped.data(), capped.size());
  std::string out;
  out.reserve(in.size());
  sanitizeTree(parsed->root, mailPolicy(), out);
  gumbo_destroy_output(&opts, parsed);
  return out;
}

std::string MimeByName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += lowerASCII(c);
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

bool IsImageName(std::string_view name) { return MimeByName(name) != "application/octet-stream"; }

std::string FormatDateDE(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string BuildReaderHTML(const Mail& m) { return BuildReaderHTML(m, m.SenderShort + "…", false); }

std::string BuildReaderHTML(const Mail& m, std::string_view sender, bool saveLinks) {
  std::string body;
  if (RE2::PartialMatch(m.Body, pats().looksLikeHTML)) {
    body = SanitizeMailHTML(rewriteCID(m.Body, m.Attachments));
  } else {
    body = "<pre style=\"white-space:pre-wrap;font-family:inherit;margin:14px 0\">" + escapeHTML(m.Body) + "</pre>";
  }
  std::string subject = escapeHTML(m.Subject);
  if (m.Signup) subject = "[🔑 Registrierung] " + subject;
  std::string attachments;
  for (const Attachment& a : m.Attachments) {
    // A chip that saves is a link the reader's navigation policy answers; the
    // page itself never navigates.
    if (saveLinks)
      attachments += "<a class=\"attach\" style=\"color:inherit;text-decoration:none\" title=\"Speichern unter…\" href=\"cx-mail://save/" + escapeHTML(a.SHA256) +
                     "\">↓ " + escapeHTML(a.Name);
    else
      attachments += "<span class=\"attach\">↓ " + escapeHTML(a.Name);
    if (a.Chunked) attachments += " 📦";
    if (IsImageName(a.Name))
      attachments += " <img class=\"thumb\" src=\"cx-mail://blob/" + escapeHTML(a.SHA256) + "?thumb=1\" alt=\"\">";
    attachments += saveLinks ? "</a> " : "</span> ";
  }
  std::string meta = "Von " + escapeHTML(sender) + " · " + FormatDateDE(m.ReceivedAt);
  if (m.ReceivedSats >= 1)
    meta += " · <span class=\"recv\">⚡ " + std::to_string(m.ReceivedSats) + " Sats erhalten</span>";
  static constexpr std::string_view head =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'; img-src cx-mail: data:; style-src 'unsafe-inline'; font-src 'none'; "
      "connect-src 'none'; media-src 'none'; frame-src 'none'; form-action 'none';\"><style data-tovra=\"1\">"
      "body{font-family:sans-serif;font-size:14px;color:#201a10;margin:0;padding:14px 18px;background:#fffdf7}"
      ".subj{font-size:17px;font-weight:700}.meta{color:#8a8271;font-size:12px;margin-top:4px}"
      ".recv{color:#1e8449;font-weight:700}.attach{display:inline-block;margin:10px 6px 0 0;padding:4px 10px;"
      "border:1px solid #c9bfa8;border-radius:4px;background:#f4eedd;font-size:12px}"
      ".thumb{height:32px;vertical-align:middle;margin-left:6px;border:1px solid #c9bfa8}"
      "hr{border:none;border-top:1px solid #d8cfb8;margin:12px 0}"
      "blockquote{border-left:3px solid #c9bfa8;margin:8px 0;padding:2px 12px;color:#5a5344}"
      "pre{white-space:pre-wrap}img{max-width:100%}"
      "</style></head><body><div class=\"subj\">";
  std::string page(head);
  page += subject;
  page += "</div><div class=\"meta\">";
  page += meta;
  page += "</div><hr>";
  page += body;
  page += "<div>";
  page += attachments;
  page += "</div></body></html>";
  return page;
}

}  // namespace core
