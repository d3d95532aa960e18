#pragma once
// Internal to the state document: reading its JSON text.
//
// UnmarshalDoc first tries a single-pass reader that parses straight into the
// records. It takes only well-formed documents whose values all have the
// expected types; anything else (a syntax error, a wrong type, or a rare form it
// does not bother with, such as a fraction in an unknown field or a byte order
// mark) goes to the DOM reader, which decides and words the error. Both must
// give the same document for every text the single-pass reader takes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/statedoc.h"

namespace core::docjson {

// Bytes that stand for themselves inside a JSON string: printable ASCII other
// than the quote and the backslash.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

// Number of leading bytes of [p, end) that stand for themselves in a JSON
// string; eight at a time while none of them needs a closer look.
inline std::size_t plainPrefix(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const char* s = p;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // A byte is special when it is a quote, a backslash, below 0x20 or above 0x7F.
    std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    if ((((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v) | v) & high) break;
    p += 8;
  }
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - s);
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, or cut short).
std::size_t utf8SeqLen(std::string_view s, std::size_t i);

// The document, or nothing when the text is not one the single-pass reader takes.
std::optional<StateDoc> readFast(std::string_view json);
// The reference reader over a parsed JSON tree; its errors are the ones callers see.
base::Result<StateDoc> readDom(std::string_view json);

}  // namespace core::docjson
