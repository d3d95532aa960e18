/*
 * Implements a printf-style formatter and the text helpers it needs. vformat walks the format
 * string, reads flags, width and precision for each verb, turns the next FmtArg into text through
 * defaultText, quote, hexOf or the fmt library, and pads it; bad verbs or operand counts print
 * inline markers such as "%!d(...)" instead of failing. quote and escapeControls read runes with
 * decodeRune and write them with appendUTF8, while formatDuration writes digits backwards from the
 * end of a fixed buffer through fmtFrac and fmtInt.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <cstring>

#include "base/error.h"

namespace base {
namespace {

// Go's fmtFrac: writes the fraction of v with prec digits into buf ending at w,
// dropping trailing zeros (and the dot when nothing is left).
int fmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  // Digits come from the lowest place up and nothing is written before the first non-zero one, so
  // with prec 9 the value 1500000000 writes ".5" and leaves 1 in v for the integer part.
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}


// Close to Go's unicode.IsPrint for the runes that matter in practice: controls,
// separators other than the ASCII space, format characters, surrogates, private
// use and non-characters are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  // Masking the low bit matches U+FFFE and U+FFFF in every plane, such as U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;
  return true;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string hexOf(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string pad(std::string s, int width, bool zero, bool left) {
  // Width counts bytes, not characters. Zero padding goes after a leading sign: "-5" at width 4
  // becomes "-005".
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  std::size_t fill = static_cast<std::size_t>(width) - s.size();
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

std::string defaultText(const FmtArg& a) {
  switch (a.t) {
    case FmtArg::T::Str: return std::string(a.s);
    case FmtArg::T::Int: return std::to_string(a.i);
    case FmtArg::T::Uint: return std::to_string(a.u);
    case FmtArg::T::Float: return fmt::format("{}", a.f);
    case FmtArg::T::Bool: return a.i ? "true" : "false";
    case FmtArg::T::Err: return a.e->message();
    case FmtArg::T::Kind: return std::string(a.k->text);
    // Dur operands hold nanoseconds in i, so they print through formatDuration.
    case FmtArg::T::Dur: return formatDuration(std::chrono::nanoseconds(a.i));
  }
  return {};
}

}  // namespace

std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  int n;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1, which could only start overlong two-byte forms, and F5 or above fall
  // through to U+FFFD, as does a continuation byte in lead position.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (int k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // min rejects overlong longer forms, for example E0 80 80 decodes to 0, below 0x800, and yields
  // {U+FFFD, 1}; values past U+10FFFF and UTF-16 surrogates are rejected too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

bool isTerminalControl(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  std::int64_t n = d.count();
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  bool neg = n < 0;
  // Below one second the unit is picked by size and the fraction keeps 0, 3 or 6 digits: 1500000
  // ns gives "1.5ms" and 999 gives "999ns".
  if (u < 1000000000ULL) {
    int prec;
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 's';
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is U+00B5, two bytes in UTF-8.
      buf[w] = 's';
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 's';
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // From one second on, seconds keep up to 9 fraction digits and whole minutes and hours are
    // split off: 90 s gives "1m30s" and 3600 s gives "1h0m0s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A real U+FFFD in the input decodes with length 3, so n == 1 separates a broken byte, printed
    // as \x and its hex, from the replacement character itself.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[i]) & 15];
      i++;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      appendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char tmp[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(tmp, sizeof tmp, "\\U%08x", static_cast<unsigned>(r));
    }
    out += tmp;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  // Line and paragraph separators break a log line too.
  auto plain = [](char32_t r) { return !isTerminalControl(r) && r != 0x2028 && r != 0x2029; };
  std::size_t i = 0;
  // The common case: nothing to escape.
  while (i < s.size()) {
    auto [r, n] = decodeRune(s, i);
    if ((r == 0xFFFD && n == 1) || !plain(r)) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    auto [r, n] = decodeRune(s, i);
    char tmp[16];
    if (r == 0xFFFD && n == 1) {
      std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(s[i])));
      out += tmp;
      i++;
      continue;
    }
    i += n;
    if (plain(r)) {
      appendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Every non-plain rune at or above 0x80 lies at or below U+2069, so four hex digits always
    // suffice.
    if (r < 0x80) std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned>(r));
    else std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(r));
    out += tmp;
  }
  return out;
}

std::string vformat(std::string_view f, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 32);
  auto it = args.begin();
  for (std::size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end, or one whose flags and width run to the end, prints %!(NOVERB) and
    // stops the scan.
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool zero = false, left = false;
    for (; i < f.size() && (f[i] == '0' || f[i] == '-'); i++) {
      if (f[i] == '0') zero = true;
      if (f[i] == '-') left = true;
    }
    int width = 0;
    // Width and precision are plain decimal numbers; "%08.3f" sets zero, width 8 and precision 3.
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; i++) width = width * 10 + (f[i] - '0');
    int prec = -1;
    if (i < f.size() && f[i] == '.') {
      prec = 0;
      for (i++; i < f.size() && f[i] >= '0' && f[i] <= '9'; i++) prec = prec * 10 + (f[i] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Each verb other than %% takes one operand in order; with none left it prints, for example,
    // %!s(MISSING) and carries on.
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    std::string s;
    switch (verb) {
      case 'v':
      case 's':
      case 'w':
        s = defaultText(a);
        // Precision affects %v, %s and %w only for floats; strings are not cut short.
        if (prec >= 0 && a.t == FmtArg::T::Float) s = fmt::format("{:.{}f}", a.f, prec);
        break;
      case 'd':
        if (a.t == FmtArg::T::Int) s = std::to_string(a.i);
        else if (a.t == FmtArg::T::Uint) s = std::to_string(a.u);
        else s = "%!d(" + defaultText(a) + ")";
        break;
      case 'x':
      case 'X': {
        bool up = verb == 'X';
        if (a.t == FmtArg::T::Int) {
          // Negative integers print as a sign and the hex of their magnitude, so -255 gives "-ff"
          // rather than a two's complement form.
          std::uint64_t mag = a.i < 0 ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i);
          s = (a.i < 0 ? "-" : "") + fmt::format(fmt::runtime(up ? "{:X}" : "{:x}"), mag);
        } else if (a.t == FmtArg::T::Uint) {
          s = fmt::format(fmt::runtime(up ? "{:X}" : "{:x}"), a.u);
        } else {
          s = hexOf(defaultText(a), up);
        }
        break;
      }
      case 'q':
        s = quote(defaultText(a));
        break;
      case 't':
        s = defaultText(a);
        break;
      case 'f':
        s = fmt::format("{:.{}f}", a.t == FmtArg::T::Float ? a.f
                                   : a.t == FmtArg::T::Int ? static_cast<double>(a.i)
                                                           : static_cast<double>(a.u),
                        prec < 0 ? 6 : prec);
        break;
      default:
        s = std::string("%!") + verb + "(" + defaultText(a) + ")";
    }
    // left overrides zero, so "%-05d" pads with spaces on the right.
    out += pad(std::move(s), width, zero && !left, left);
  }
  // Operands left after the last verb are listed in one %!(EXTRA ...) marker, separated by commas.
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      out += defaultText(*it);
    }
    out += ")";
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace base
