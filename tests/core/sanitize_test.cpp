// The mail sanitizer and the reader page: the policy's edges, the attack corpus
// (output re-parsed and checked against the policy, and stable when sanitized
// again), benign mails keeping what they need, hostile sizes, and the page.
#include <gtest/gtest.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <sstream>

#include "core/sanitize.h"

namespace {

using nlohmann::json;

const std::string kSHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reads the whole file from the xss directory under TOVRA_TESTDATA and parses it. A missing file
// gives empty text, which json::parse rejects by throwing, so the test errors out instead of
// running with no cases.
json loadJSON(const std::string& name) {
  std::ifstream f(std::string(TOVRA_TESTDATA) + "/xss/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

// The output parsed again as a browser would, as a list of elements (name,
// namespace, attributes) and the text, for checks on what a page would get.
struct Elem {
  std::string name;
  // False when the parser put the element in the SVG or MathML namespace; the policy only allows
  // HTML elements, even if the name is on the list.
  bool html = true;
  std::vector<std::pair<std::string, std::string>> attrs;
  // -1 for elements directly under the fragment root.
  int parent = -1;  // index into Parsed::elems
};
// text joins text, whitespace and CDATA nodes in document order; comments counts comment nodes,
// which the policy forbids outright.
struct Parsed {
  std::vector<Elem> elems;
  std::string text;
  int comments = 0;
};

// Parses in body context, as a browser parses a fragment set into a body, then walks depth-first
// with an explicit stack, so the 100000-deep nesting in HostileSizes cannot exhaust the call
// stack.
Parsed reparse(const std::string& html) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_BODY;
  // Only the tree is used, so no parse errors are recorded.
  opts.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&opts, html.data(), html.size());
  Parsed p;
  std::vector<std::pair<const GumboNode*, int>> stack{{out->root, -1}};
  // The first element popped is the fragment's wrapper root. It is skipped, so top-level elements
  // get parent -1.
  bool root = true;
  while (!stack.empty()) {
    auto [n, parent] = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) ++p.comments;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
      p.text += n->v.text.text;
    // Nodes other than elements and templates have no children to push.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    // Starts as the parent so that the skipped root's children inherit -1.
    int self = parent;
    if (!root) {
      Elem el;
      el.parent = parent;
      GumboStringPiece piece = e.original_tag;
      // Tags the parser does not know are reported as UNKNOWN. The name is cut from the original
      // tag text, so the allow-list check sees the real name. Elements with no original text get
      // an empty name.
      if (e.tag == GUMBO_TAG_UNKNOWN) {
        gumbo_tag_from_original_text(&piece);
        el.name.assign(piece.data ? piece.data : "", piece.data ? piece.length : 0);
      } else {
        // Known tags come back in lowercase, whatever case the source used.
        el.name = gumbo_normalized_tagname(e.tag);
      }
      el.html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        el.attrs.emplace_back(a->name, a->value);
      }
      p.elems.push_back(std::move(el));
      // Children pushed below refer to this element's index.
      self = static_cast<int>(p.elems.size()) - 1;
    }
    root = false;
    // Children are pushed last-first so they pop in source order. This keeps text in document
    // order and gives every parent a lower index than its children.
    for (unsigned i = e.children.length; i-- > 0;)
      stack.emplace_back(static_cast<const GumboNode*>(e.children.data[i]), self);
  }
  gumbo_destroy_output(&opts, out);
  return p;
}

// The allow-list is kept in the test rather than read from core::mailPolicy, so the output is
// checked against a fixed list of elements.
const std::set<std::string>& allowedElements() {
  static const std::set<std::string> s = {
      "p",  "br", "hr", "i",  "b",  "u",  "em", "strong", "small", "big",   "sub",   "sup",   "blockquote", "pre",
      "code", "span", "div", "font", "center", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "dl", "dt", "dd",
      "table", "thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup", "col", "a", "img"};
  return s;
}

// Every way the re-parsed output could break the policy, as readable findings.
std::vector<std::string> policyViolations(const std::string& out) {
  // (?i) makes the rest case-insensitive, and ^ ties PartialMatch to the start of the value, so
  // "HTTPS:" passes and "x-http:" does not.
  static const RE2 href("^(?i)(https?:|mailto:)");
  // Only blob URLs with exactly 64 hex digits, or base64 data URIs of four raster image types;
  // data:image/svg+xml fails.
  static const RE2 src("^(?i)(cx-mail://blob/[0-9a-f]{64}|data:image/(png|jpe?g|gif|webp);base64,)");
  // Attributes allowed on any element. Every other name is allowed only on the element named
  // beside it below.
  static const std::set<std::string> anyAttr = {"src", "align", "valign", "width", "height", "bgcolor", "border",
                                                "cellpadding", "cellspacing", "colspan", "rowspan", "span", "start",
                                                "nowrap", "style"};
  // The style properties come from the core policy, unlike the element list.
  const auto& props = core::mailPolicy().styleProps;
  std::vector<std::string> bad;
  Parsed p = reparse(out);
  if (p.comments) bad.push_back("comment");
  for (const Elem& e : p.elems) {
    if (!e.html || !allowedElements().contains(e.name)) bad.push_back("element " + e.name);
    // These elements left with no attributes count as violations; PolicyEdges shows the sanitizer
    // unwrapping them instead, as in "<big onmouseover=x>t</big>" becoming "t".
    if ((e.name == "a" || e.name == "font" || e.name == "img" || e.name == "big") && e.attrs.empty())
      bad.push_back("bare " + e.name);
    for (const auto& [k, v] : e.attrs) {
      bool named = anyAttr.contains(k) || (e.name == "a" && k == "href") ||
                   (e.name == "img" && (k == "alt" || k == "title")) ||
                   (e.name == "font" && (k == "color" || k == "size" || k == "face"));
      // Names starting with "on" are reported even if they also appear on a list.
      if (!named || k.starts_with("on")) bad.push_back("attribute " + k + " on " + e.name);
      if (k == "href" && !RE2::PartialMatch(v, href)) bad.push_back("href " + v);
      if (k == "src" && !RE2::PartialMatch(v, src)) bad.push_back("src " + v);
      if (k == "style") {
        // Declarations end at a ";" outside quotes.
        std::vector<std::string> decls(1);
        char quote = 0;
        for (char c : v) {
          if (quote == 0 && c == ';') {
            decls.emplace_back();
            continue;
          }
          // A quote opens a string only when none is open and closes only one of its own kind. So
          // "font-family:'a;b\"c'" stays one declaration, and "'Segoe UI'" keeps its inner space.
          if (c == '"' || c == '\'') quote = quote == 0 ? c : (quote == c ? 0 : quote);
          decls.back() += c;
        }
        // Each declaration needs a colon, a policy property spelled exactly as written (no
        // trimming), and a value styleValueOK accepts. A trailing ";" leaves an empty declaration
        // with no colon, so "color:red;" is reported.
        for (const std::string& d : decls) {
          auto colon = d.find(':');
          if (colon == std::string::npos || !props.contains(d.substr(0, colon)) ||
              !core::styleValueOK(d.substr(colon + 1)))
            bad.push_back("style " + d);
        }
      }
    }
  }
  return bad;
}

// Each input is paired with the exact output string expected, serialization included.
TEST(Sanitize, PolicyEdges) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In the cases below, javascript hrefs drop the a but keep its text, and a remote img vanishes
  // entirely. Unknown style properties and url() values are dropped, and property names are
  // lowercased. A td outside a table disappears. A 33-digit width is dropped on td but kept on
  // img. Quotes in text and values become &#39; and &#34;. A parser drops one newline right after
  // <pre>, so once the article is unwrapped, two leading newlines are written as three.
  const Case cases[] = {
      {"<a href=\"javascript:alert(1)\">klick</a>", "klick"},
      {"<a href=\"JaVaScRiPt:alert(1)\" title=x>klick</a>", "klick"},
      {"<a href=\"mailto:a@b.de\">m</a>", "<a href=\"mailto:a@b.de\">m</a>"},
      {"<a href=\"http://x.de/\">h</a><a href=\"HTTPS://x.de/?a=1&amp;b=2\">s</a>",
       "<a href=\"http://x.de/\">h</a><a href=\"HTTPS://x.de/?a=1&amp;b=2\">s</a>"},
      {"x<img src=\"https://tracker.example/p.gif\">y", "xy"},
      {"<font color=\"javascript:x()\">t</font>", "t"},
      {"<font color=\"#ff0000\" onclick=\"x()\">t</font>", "<font color=\"#ff0000\">t</font>"},
      {"<big onmouseover=x>t</big>", "t"},
      {"<div style=\"color: red; background: url(http://x/)\">t</div>", "<div style=\"color:red\">t</div>"},
      {"<div style=\"color: expression (alert(1))\">t</div>", "<div>t</div>"},
      {"<span style=\"COLOR:Blue;position:fixed;font-family:'Segoe UI', Arial\">t</span>",
       "<span style=\"color:Blue;font-family:&#39;Segoe UI&#39;, Arial\">t</span>"},
      // A comment or an open string could hide declarations from our split.
      {"<span style=\"color: red /* \" */; position:fixed /* \" */\">t</span>", "<span>t</span>"},
      {"<p>a<script>alert(1)</script>b<style>p{}</style>c</p>", "<p>abc</p>"},
      {"<article>text <b>fett</b></article>", "text <b>fett</b>"},
      {"<td width=\"100%\" bgcolor=\"#ffffff\">", ""},
      {"<table><tr><td width=\"100%\" bgcolor=\"#ffffff\">x</td></tr></table>",
       "<table><tbody><tr><td width=\"100%\" bgcolor=\"#ffffff\">x</td></tr></tbody></table>"},
      {"<table><tr><td width=\"123456789012345678901234567890123\">x</td></tr></table>",
       "<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<img src=\"cx-mail://blob/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\" "
       "width=\"123456789012345678901234567890123\" onerror=x>",
       "<img src=\"cx-mail://blob/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\" "
       "width=\"123456789012345678901234567890123\">"},
      {"<img src=\"data:image/png;base64,AAAA\" alt=\"a&quot;b\">", "<img src=\"data:image/png;base64,AAAA\" alt=\"a&#34;b\">"},
      {"<img src=\"data:image/svg+xml;base64,AAAA\" alt=x>", "<img alt=\"x\">"},
      {"<div align=\"center\" valign=\"top\">x</div><div align=\"centre\">y</div>",
       "<div align=\"center\" valign=\"top\">x</div><div>y</div>"},
      {"<!-- hidden --><p>x</p>", "<p>x</p>"},
      {"<p>1 < 2 & 'q' \"d\"</p>", "<p>1 &lt; 2 &amp; &#39;q&#39; &#34;d&#34;</p>"},
      {"<svg><a href=\"http://x/\">s</a></svg><math><mi>m</mi></math><noscript>n</noscript><nostyle>q</nostyle>ok",
       "ok"},
      {"<html><head><title>T</title></head><body bgcolor=red><p>x</p></body></html>", "<p>x</p>"},
      {"<pre>\n\nzwei</pre>", "<pre>\n\nzwei</pre>"},
      {"<pre><article>\n\ndrei</article></pre>", "<pre>\n\n\ndrei</pre>"},
      {"<br/>a<hr>", "<br>a<hr>"},
  };
  // Streaming the input names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(core::SanitizeMailHTML(c.in), c.want) << c.in;
}

// Structures that the sanitizer's own removals would make unstable: once a
// disallowed element is gone, the rest must still parse back to the same tree.
TEST(Sanitize, OutputParsesBackToItself) {
  // In these inputs the parser reshapes the tree: a button or heading closes an open p or heading,
  // an a nests inside a table, template content sits in a table, raw-text elements such as
  // textarea and xmp appear, formatting is left unclosed, and plaintext swallows the rest.
  const char* inputs[] = {
      "<p><button><div>x</div></button></p>",
      "<h1><button><h2>x</h2></button></h1>",
      "<ul><li><button><li>x</li></button></li></ul>",
      "<dl><dt><button><dd>x</dd></button></dt></dl>",
      "<a href=\"http://a/\"><table><a href=\"http://b/\">x</a></table></a>",
      "<table><tr><template>text<div>d</div><td>c</td></template></tr></table>",
      "<template><td>x</td><tr><td>y</td></tr></template>",
      "<table><caption>c</caption><colgroup><col span=2></colgroup><tr><td>x</td></tr></table>",
      "<select><option>a<p>b</select><textarea><b>x</b></textarea><xmp><i>y</i></xmp>",
      "<b><i>unclosed <p>para <u>more",
      "<plaintext><a href=javascript:x>",
  };
  for (const char* in : inputs) {
    std::string once = core::SanitizeMailHTML(in);
    // Sanitizing a second time must change nothing; otherwise a removal left markup that parses
    // into a different tree.
    EXPECT_EQ(core::SanitizeMailHTML(once), once) << in;
    EXPECT_EQ(policyViolations(once), std::vector<std::string>{}) << in << " -> " << once;
  }
}

// Each corpus vector must come out meeting the policy, stay stable when sanitized again, and still
// meet the policy after cid rewriting.
TEST(Sanitize, AttackCorpus) {
  json vectors = loadJSON("vectors.json");
  // More than 100 vectors are required, so an emptied or truncated corpus fails instead of passing
  // vacuously.
  ASSERT_GT(vectors.size(), 100u);
  for (const auto& v : vectors) {
    std::string in = v.at("html");
    std::string out = core::SanitizeMailHTML(in);
    EXPECT_EQ(policyViolations(out), std::vector<std::string>{}) << v.at("id") << ": " << out;
    EXPECT_EQ(core::SanitizeMailHTML(out), out) << v.at("id") << ": not stable";
    // The same after "cid:" rewriting, as the reader does it.
    std::string viaCID = core::SanitizeMailHTML(core::rewriteCID(in, {{kSHA, "x", 1, false, 0}}));
    // A single attachment named "x" is given, so any "cid:x" in a vector becomes a blob URL before
    // sanitizing. Only the policy is checked here, not stability.
    EXPECT_EQ(policyViolations(viaCID), std::vector<std::string>{}) << v.at("id");
  }
}

// Runs of ASCII whitespace become one space, and leading and trailing runs vanish. For example,
// "\n a \t b\n" gives "a b", so text checks ignore layout whitespace.
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The CSS selectors benign.json uses: comma-separated alternatives of
// descendant chains of tag[attr], tag[attr='v'] and tag[attr^='v'] parts.
struct Compound {
  // An empty tag matches any element.
  std::string tag;
  // op is empty for a bare [attr], "=" for an exact value, and "^=" for a prefix.
  std::vector<std::tuple<std::string, std::string, std::string>> attrs;  // name, op, value
};

// Every attribute condition must hold. If the element repeats a name, the last occurrence decides
// the hit.
bool matchesCompound(const Elem& e, const Compound& c) {
  if (!c.tag.empty() && e.name != c.tag) return false;
  for (const auto& [name, op, val] : c.attrs) {
    bool hit = false;
    for (const auto& [k, v] : e.attrs)
      if (k == name) hit = op.empty() || (op == "=" ? v == val : v.starts_with(val));
    if (!hit) return false;
  }
  return true;
}

// Splits one comma alternative into compounds: part takes leading whitespace and an optional
// lowercase tag, and attr takes [name], [name='v'] or [name^='v'] with either quote. For example,
// "table td[width]" gives {table} then {td, width}.
std::vector<Compound> parseChain(std::string_view chain) {
  static const RE2 part(R"re(\s*([a-z0-9]*))re");
  static const RE2 attr(R"re(\[([a-z-]+)(?:(\^?=)['"]([^'"]*)['"])?\])re");
  std::vector<Compound> out;
  re2::StringPiece in(chain.data(), chain.size());
  while (!in.empty()) {
    Compound c;
    if (!RE2::Consume(&in, part, &c.tag)) break;
    std::string n, op, v;
    while (RE2::Consume(&in, attr, &n, &op, &v)) c.attrs.emplace_back(n, op, v);
    // part can match empty text, so a round that consumed neither a tag nor an attribute would
    // repeat forever. It is reported and ends the chain.
    if (c.tag.empty() && c.attrs.empty()) {
      ADD_FAILURE() << "selector not understood: " << chain;
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tries each comma alternative. The last compound must match element i, then earlier compounds are
// matched walking up from the nearest ancestor. For a td in tr, tbody and table, "table td"
// matches: tr and tbody fail, and table brings k to 0.
bool matchesSelector(const Parsed& p, std::size_t i, const std::string& sel) {
  std::stringstream ss(sel);
  std::string alt;
  while (std::getline(ss, alt, ',')) {
    std::vector<Compound> chain = parseChain(alt);
    if (chain.empty() || !matchesCompound(p.elems[i], chain.back())) continue;
    // Descendant combinators: each earlier part matches some further ancestor.
    int at = p.elems[i].parent;
    std::size_t k = chain.size() - 1;
    while (k > 0 && at >= 0) {
      if (matchesCompound(p.elems[static_cast<std::size_t>(at)], chain[k - 1])) --k;
      at = p.elems[static_cast<std::size_t>(at)].parent;
    }
    if (k == 0) return true;
  }
  return false;
}

// Each mustSurvive entry checks one kind: text in the collapsed output text, at least min (default
// 1) elements for a selector, an attribute value or prefix on some matching element, or a style
// property declared on some matching element.
TEST(Sanitize, BenignMailsKeepWhatTheyNeed) {
  json benign = loadJSON("benign.json");
  ASSERT_FALSE(benign.empty());
  for (const auto& b : benign) {
    std::string out = core::SanitizeMailHTML(b.at("html").get<std::string>());
    // Parsed once and shared by every entry of this mail.
    Parsed p = reparse(out);
    std::string id = b.at("id");
    EXPECT_EQ(core::SanitizeMailHTML(out), out) << id;
    for (const auto& m : b.at("mustSurvive")) {
      std::string kind = m.at("kind");
      if (kind == "text") {
        std::string want = collapse(m.at("text").get<std::string>());
        EXPECT_NE(collapse(p.text).find(want), std::string::npos) << id << " text " << want;
        continue;
      }
      std::string sel = m.contains("selector") ? m.at("selector").get<std::string>() : "";
      int count = 0;
      bool attrOK = false, styleOK = false;
      for (std::size_t i = 0; i < p.elems.size(); ++i) {
        if (!matchesSelector(p, i, sel)) continue;
        const Elem& e = p.elems[i];
        ++count;
        for (const auto& [k, v] : e.attrs) {
          if (kind == "attr" && k == m.at("attr").get<std::string>()) {
            if (m.contains("value")) attrOK = attrOK || v == m.at("value").get<std::string>();
            if (m.contains("prefix")) attrOK = attrOK || v.starts_with(m.at("prefix").get<std::string>());
          }
          if (kind == "style" && k == "style")
            styleOK = styleOK || (";" + v).find(";" + m.at("property").get<std::string>() + ":") != std::string::npos;
        }
      }
      if (kind == "selector") {
        EXPECT_GE(count, m.value("min", 1)) << id << " " << sel;
      } else if (kind == "attr") {
        EXPECT_TRUE(attrOK) << id << " " << sel << " " << m.dump();
      } else if (kind == "style") {
        EXPECT_TRUE(styleOK) << id << " " << sel << " " << m.dump();
      }
    }
  }
}

// Hostile sizes: only that the result comes back and is well-formed.
TEST(Sanitize, HostileSizes) {
  // 100000 nested divs, none closed.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "tief";
  std::string out = core::SanitizeMailHTML(deep);
  EXPECT_NE(out.find("tief"), std::string::npos);
  // The output must close the elements the input left open.
  EXPECT_TRUE(out.ends_with("</div>"));
  EXPECT_EQ(core::SanitizeMailHTML(out), out);
  EXPECT_EQ(policyViolations(out), std::vector<std::string>{});

  std::string attrs = "<p";
  // Appends 40-character attributes a0, a1 and so on until the tag passes 1 MiB; none of these
  // names is allowed.
  for (int i = 0; attrs.size() < (1u << 20); ++i) attrs += " a" + std::to_string(i) + "=\"" + std::string(40, 'x') + "\"";
  // 100000 empty declarations before one valid one; only "color:red" may remain.
  attrs += " style=\"" + std::string(100000, ';') + "color:red\">x</p>";
  EXPECT_EQ(core::SanitizeMailHTML(attrs), "<p style=\"color:red\">x</p>");

  // An href of over 1 MiB must come back whole, so no length limit applies to allowed URLs.
  std::string longAttr = "<a href=\"http://" + std::string(1 << 20, 'a') + "\">x</a>";
  EXPECT_EQ(core::SanitizeMailHTML(longAttr), longAttr);
}

// The cases show case being ignored and spaces inside a keyword being skipped ("u r l(x)", "java
// script:x") and any backslash rejected, while a tab between url and "(" is accepted.
TEST(Sanitize, StyleValueOK) {
  struct Case {
    const char* v;
    bool ok;
  };
  const Case cases[] = {
      {"red", true},        {"#fff !important", true},  {"U R L (x)", false},  {"u r l(x)", false},
      {"Expression(1)", false}, {"expression\\28", false}, {"behavior : x", false}, {"behavior:x", false},
      {"-MOZ-binding", false}, {"java script:x", false},    {"vbscript:x", false}, {"da ta:x", false},
      {"@IMPORT x", false},  {"a\\b", false},  {"url\t(x)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(core::styleValueOK(c.v), c.ok) << c.v;
}

// Names match case-insensitively, and the later of two attachments whose names differ only in case
// supplies the digest (kSHA, not "1111"). Attribute-name case, spaces around "=" and the quote
// style are kept. Unquoted values and unknown names are left alone, and href is rewritten like
// src.
TEST(RewriteCID, PointsNamedAttachmentsAtTheBlobScheme) {
  std::vector<core::Attachment> atts = {{"1111", "foto.jpg", 1, false, 0}, {kSHA, "FOTO.jpg", 1, false, 0}};
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"<img src=\"cid:Foto.JPG\">", "<img src=\"cx-mail://blob/" + kSHA + "\">"},
      {"<img src='cid:foto.jpg'>", "<img src='cx-mail://blob/" + kSHA + "'>"},
      {"<img SRC = \"cid:foto.jpg\">", "<img SRC = \"cx-mail://blob/" + kSHA + "\">"},
      {"<a href=\"cid:foto.jpg\">", "<a href=\"cx-mail://blob/" + kSHA + "\">"},
      {"<img src=\"cid:other.png\">", "<img src=\"cid:other.png\">"},
      {"<img src=cid:foto.jpg>", "<img src=cid:foto.jpg>"},
      {"<img src=\"cid:foto.jpg\"><img src='cid:FOTO.JPG'>",
       "<img src=\"cx-mail://blob/" + kSHA + "\"><img src='cx-mail://blob/" + kSHA + "'>"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::rewriteCID(c.in, atts), c.want) << c.in;
}

// The extension after the last dot decides, case-insensitively; unknown extensions and names
// without a dot give application/octet-stream, even for the bare name "png".
TEST(MimeByName, Table) {
  EXPECT_EQ(core::MimeByName("a.tar.GZ"), "application/octet-stream");
  EXPECT_EQ(core::MimeByName("README"), "application/octet-stream");
  EXPECT_EQ(core::MimeByName("x.JPEG"), "image/jpeg");
  EXPECT_EQ(core::MimeByName("x.jpg"), "image/jpeg");
  EXPECT_EQ(core::MimeByName("x.Gif"), "image/gif");
  EXPECT_EQ(core::MimeByName("x.png"), "image/png");
  EXPECT_EQ(core::MimeByName("x.webp"), "image/webp");
  EXPECT_EQ(core::MimeByName("png"), "application/octet-stream");
  EXPECT_TRUE(core::IsImageName("Bild.PNG"));
  EXPECT_FALSE(core::IsImageName("bericht.pdf"));
}

TEST(FormatDateDE, LocalTime) {
  // tzset makes later local-time conversions use the zone just set. The setting stays for the rest
  // of the process.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(core::FormatDateDE(1709626022), "05.03.2024 09:07:02");
  // The second instant falls in summer time, so the zone's daylight offset is applied.
  EXPECT_EQ(core::FormatDateDE(1719792000), "01.07.2024 02:00:00");  // summer time
}

// The fixed start of every reader page. Its Content-Security-Policy allows images only from
// cx-mail: and data:, inline styles, and nothing else.
const std::string kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; img-src cx-mail: data:; style-src 'unsafe-inline'; font-src 'none'; connect-src "
    "'none'; media-src 'none'; frame-src 'none'; form-action 'none';\"><style data-tovra=\"1\">body{font-family:sans-"
    "serif;font-size:14px;color:#201a10;margin:0;padding:14px 18px;background:#fffdf7}.subj{font-size:17px;font-"
    "weight:700}.meta{color:#8a8271;font-size:12px;margin-top:4px}.recv{color:#1e8449;font-weight:700}.attach{"
    "display:inline-block;margin:10px 6px 0 0;padding:4px 10px;border:1px solid #c9bfa8;border-radius:4px;"
    "background:#f4eedd;font-size:12px}.thumb{height:32px;vertical-align:middle;margin-left:6px;border:1px solid "
    "#c9bfa8}hr{border:none;border-top:1px solid #d8cfb8;margin:12px 0}blockquote{border-left:3px solid "
    "#c9bfa8;margin:8px 0;padding:2px 12px;color:#5a5344}pre{white-space:pre-wrap}img{max-width:100%}</style></"
    "head><body><div class=\"subj\">";

// The subject and a plain-text body are HTML-escaped, and the body is placed in a pre. The sender
// gets an ellipsis. An image attachment gets a thumbnail via "?thumb=1", and the chunked
// attachment gets a package sign instead.
TEST(BuildReaderHTML, WholePage) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  core::Mail m;
  m.Subject = "Hallo <b>du</b>";
  m.Body = "a < b and c > d";
  m.SenderShort = "02abcdef0123";
  m.ReceivedAt = 1709626022;
  m.Attachments = {{kSHA, "Bild.PNG", 10, false, 0}, {"ffff", "bericht.pdf", 20, true, 2}};
  EXPECT_EQ(core::BuildReaderHTML(m),
            kHead +
                "Hallo &lt;b&gt;du&lt;/b&gt;</div><div class=\"meta\">Von 02abcdef0123… · 05.03.2024 09:07:02</div><hr>"
                "<pre style=\"white-space:pre-wrap;font-family:inherit;margin:14px 0\">a &lt; b and c &gt; d</pre>"
                "<div><span class=\"attach\">↓ Bild.PNG <img class=\"thumb\" src=\"cx-mail://blob/" +
                kSHA +
                "?thumb=1\" alt=\"\"></span> <span class=\"attach\">↓ bericht.pdf 📦</span> </div></body></html>");

  // Signup prefixes the subject, and a positive ReceivedSats adds the recv line. This body comes
  // out as sanitized HTML with "cid:bild.png" pointing at the attachment named "Bild.PNG", while
  // the img for the unknown "fehlt.png" is dropped.
  m.Signup = true;
  m.ReceivedSats = 1;
  m.Body = "eins<br>zwei <img src=\"cid:bild.png\"><img src=\"cid:fehlt.png\">";
  m.Attachments = {{kSHA, "Bild.PNG", 10, false, 0}};
  std::string page = core::BuildReaderHTML(m);
  EXPECT_NE(page.find("<div class=\"subj\">[🔑 Registrierung] Hallo &lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("05.03.2024 09:07:02 · <span class=\"recv\">⚡ 1 Sats erhalten</span></div><hr>"
                      "eins<br>zwei <img src=\"cx-mail://blob/" + kSHA + "\"><div>"),
            std::string::npos)
      << page;
  m.ReceivedSats = 0;
  // With zero sats the received line is left out.
  EXPECT_EQ(core::BuildReaderHTML(m).find("Sats erhalten"), std::string::npos);
}

}  // namespace
