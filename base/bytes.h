/*
 * Defines an owned byte vector and a non-owning byte span, plus conversions to and from text.
 * asBytes and asText only reinterpret the same memory, so their result lives only as long as its
 * source; toBytes and toString copy.
 */
#pragma once
// Byte containers shared by every layer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) {
  auto v = asBytes(s);
  return Bytes(v.begin(), v.end());
}
inline std::string toString(ByteView b) { return std::string(asText(b)); }

}  // namespace base
