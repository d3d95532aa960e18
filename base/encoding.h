#pragma once
// Hexadecimal and standard base64 (RFC 4648 section 4, "=" padding).
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

std::string hexEncode(ByteView b);
// Accepts lower and upper case; an odd length or a non-hex digit is an error.
Result<Bytes> hexDecode(std::string_view s);

std::string base64Encode(ByteView b);
// Appends the base64 of b to out, as base64Encode would give it.
void base64Append(std::string& out, ByteView b);
// Strict decoding: standard alphabet, padding required, nothing after the padding.
// Line breaks (\r and \n) anywhere are skipped, as wrapped base64 text has them.
// Errors read "illegal base64 data at input byte N".
Result<Bytes> base64Decode(std::string_view s);

}  // namespace base
