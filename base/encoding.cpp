/*
 * Converts bytes to and from lowercase hexadecimal and standard padded base64. Encoding reads
 * compile-time tables: kHex for hex nibbles, and kB64Pairs, which holds both output characters of
 * every 12-bit value so that each 3-byte group needs two lookups. Decoding maps characters back
 * through hexVal and kB64Table, where -1 marks a character outside the alphabet, and every failure
 * is returned as an Error from fail or failf.
 */
#include "base/encoding.h"

#include <array>
#include <cstring>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1 and only the 64 alphabet characters get their index, so one signed
// lookup both decodes a character and rejects a foreign one.
constexpr std::array<std::int8_t, 256> makeB64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

// The two characters of every 12-bit value, for encoding.
constexpr std::array<char, 2 * 4096> makeB64Pairs() {
  std::array<char, 2 * 4096> t{};
  for (int i = 0; i < 4096; i++) {
    t[2 * i] = kB64[i >> 6];
    t[2 * i + 1] = kB64[i & 63];
  }
  return t;
}
constexpr auto kB64Pairs = makeB64Pairs();

std::unexpected<Error> badHexByte(char c) {
  return failf("encoding/hex: invalid byte: U+%04X '%s'", static_cast<unsigned>(static_cast<unsigned char>(c)),
               std::string(1, c));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(ByteView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (std::size_t i = 0; i < b.size(); i++) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view s) {
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
    if (hi < 0) return badHexByte(s[i]);
    if (lo < 0) return badHexByte(s[i + 1]);
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The lone trailing character is checked before the length, so "abz" reports the invalid byte
  // 'z' while "abc" reports the odd length.
  if (s.size() % 2 != 0) {
    if (hexVal(s.back()) < 0)
      return badHexByte(s.back());
    return fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string base64Encode(ByteView b) {
  std::string out;
  base64Append(out, b);
  return out;
}

void base64Append(std::string& out, ByteView b) {
  const std::size_t at = out.size();
  // Four characters per started 3-byte group: 5 bytes take (5 + 2) / 3 * 4 = 8 characters, one
  // full group and one padded.
  const std::size_t n = (b.size() + 2) / 3 * 4;
  out.resize_and_overwrite(at + n, [&](char* buf, std::size_t) {
    char* o = buf + at;
    const std::uint8_t* p = b.data();
    const std::uint8_t* whole = p + b.size() / 3 * 3;
    // Two sextets per lookup.
    for (; p != whole; p += 3, o += 4) {
      // The 24 bits of a group split into two 12-bit halves, v >> 12 and v & 0xFFF, each copied as
      // two characters from kB64Pairs.
      std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      std::memcpy(o, kB64Pairs.data() + 2 * (v >> 12), 2);
      std::memcpy(o + 2, kB64Pairs.data() + 2 * (v & 0xFFF), 2);
    }
    std::size_t rest = b.size() % 3;
    if (rest != 0) {
      std::uint32_t v = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
      o[0] = kB64[v >> 18];
      o[1] = kB64[(v >> 12) & 63];
      o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return at + n;
  });
}

Result<Bytes> base64Decode(std::string_view s) {
  auto bad = [](std::size_t at) { return failf("illegal base64 data at input byte %d", at); };
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  int n = 0;         // sextets in the current quantum
  int padding = 0;   // '=' seen in the current quantum
  std::size_t lastQuantumStart = 0;
  bool done = false;  // a padded quantum ended the data
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return bad(i);
    if (n == 0) lastQuantumStart = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (n < 2) return bad(i);
      padding++;
      n++;
      // A quantum ending in two '=' carried 12 data bits and yields one byte; one '=' means 18
      // bits and two bytes.
      if (n == 4) {
        if (padding == 2) {
          out.push_back(static_cast<std::uint8_t>(acc >> 16));
        } else {
          out.push_back(static_cast<std::uint8_t>(acc >> 16));
          out.push_back(static_cast<std::uint8_t>(acc >> 8));
        }
        done = true;
        n = 0;
      }
      continue;
    }
    // A single "=" must be followed by a second one; like Go, blame the byte before.
    if (padding > 0) return bad(i - 1);
    int v = kB64Table[static_cast<unsigned char>(c)];
    if (v < 0) return bad(i);
    // acc is cleared at the start of each quantum, and the nth sextet lands at bit 18 - 6n, so
    // four sextets fill the low 24 bits with the first byte highest.
    acc = (n == 0 ? 0 : acc) | static_cast<std::uint32_t>(v) << (18 - 6 * n);
    n++;
    if (n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      n = 0;
    }
  }
  // For unpadded input such as "abc" the error points at the quantum's first character; for a
  // quantum holding a single '=' at the end it points at the end of the input.
  if (n != 0) return bad(padding > 0 ? s.size() : lastQuantumStart);  // an unfinished quantum
  return out;
}

}  // namespace base
