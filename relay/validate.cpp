/*
 * Checks and parsers for text that reaches the relay from outside. ParseListen uses ParseCount for
 * the port and inet_pton to tell IPv4 from IPv6, keeps only loopback hosts, and FormatListen
 * prints what it returns. ParseQuery splits a request target at '?', '#', '&' and '=' before
 * decoding each piece with decodeComponent, so decoded text never moves a split.
 */
#include "relay/validate.h"

#include <arpa/inet.h>

#include <limits>

namespace relay {

bool ValidName(std::string_view name) {
  // Only lowercase letters pass, so "Bob" fails; the 64 limit counts bytes, and any non-ASCII byte
  // fails the loop.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsKeyPrefix(std::string_view text) {
  // 66 digits spell a whole 33-byte key; under 12 are refused, so a short hex-looking name such as
  // "cafe" stays an ordinary name.
  if (text.size() < 12 || text.size() > 66) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  // Refusing more than 19 digits keeps the uint64 accumulator from wrapping; leading zeros count
  // toward the limit, and "007" gives 7.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 19 digits fit in uint64 without wrapping; only the signed range is left to check.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool IsDigestHex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<ListenAddr> ParseListen(std::string_view text) {
  std::string_view host, port;
  // "[::1]:8787" gives close 4, host "::1" and port "8787"; an empty port after the ':' is refused
  // by ParseCount.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return base::failf("listen address %q: want HOST:PORT", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The split is at the last colon, so an unbracketed "::1:80" leaves a colon in the host and is
    // refused rather than misread.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::failf("listen address %q: want HOST:PORT", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return base::failf("listen address %q: put an IPv6 host in brackets", text);
  }
  auto p = ParseCount(port);
  if (!p || *p > 65535) return base::failf("listen address %q: invalid port", text);

  ListenAddr out;
  out.port = static_cast<int>(*p);
  std::string h(host);
  if (h == "localhost") h = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127)
      return base::failf("listen address %q is not a loopback address", text);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return base::failf("listen address %q is not a loopback address", text);
    // Any spelling of the IPv6 loopback, such as "0:0:0:0:0:0:0:1", is stored as "::1".
    h = "::1";
  } else {
    return base::failf("listen address %q: host must be a loopback IP address", text);
  }
  out.host = h;
  return out;
}

std::string FormatListen(const ListenAddr& addr) {
  // Only an IPv6 host holds ':', so it gets brackets and the text parses back through ParseListen.
  if (addr.host.find(':') != std::string::npos)
    return "[" + addr.host + "]:" + std::to_string(addr.port);
  return addr.host + ":" + std::to_string(addr.port);
}

}  // namespace relay

namespace relay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing when a '%' lacks two following characters or they are not hex; both letter cases are
// accepted, and "%00" puts a NUL byte into the string.
std::optional<std::string> decodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  // A target without '?' is not an error: it gives an empty list.
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces from "a=1&&b=2" or a trailing '&' are skipped; a piece without '=' gives its
    // key with an empty value.
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Decoding comes after the split, so "a%3Db=c" gives the key "a=b" with value "c", and an
    // escaped '&' stays inside its value.
    auto key = decodeComponent(part.substr(0, eq));
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace relay
