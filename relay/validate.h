#pragma once
// Checks on text that reaches the relay from outside: account names, numbers in
// queries and arguments, blob digests and the listen address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace relay {

// 1 to 64 characters of [a-z0-9._-].
bool ValidName(std::string_view name);

// 12 to 66 lowercase hexadecimal digits: the start of a public key. Profile
// look-ups resolve such a text by key, so no account may be named like one.
bool IsKeyPrefix(std::string_view text);

// A plain decimal number from 0 to INT64_MAX: digits only, no sign, no blanks.
std::optional<std::int64_t> ParseCount(std::string_view text);

// 64 lowercase hexadecimal digits, the only spelling of a blob digest we hand out.
bool IsDigestHex(std::string_view text);

struct ListenAddr {
  std::string host;  // numeric: an IPv4 address in 127.0.0.0/8 or "::1"
  int port = 0;      // 0 lets the system pick a free port
};

// "HOST:PORT" or "[::1]:PORT"; "localhost" means 127.0.0.1. Anything that is not a
// loopback address is refused: this relay is for development and tests only.
base::Result<ListenAddr> ParseListen(std::string_view text);

// How a listen address prints: "127.0.0.1:8787", "[::1]:8787".
std::string FormatListen(const ListenAddr& addr);

}  // namespace relay

namespace relay {

// The query part of a request target ("/v1/send?to=a+b") split into decoded pairs:
// %XX escapes are decoded and "+" becomes a space. Nothing for a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view target);

}  // namespace relay
