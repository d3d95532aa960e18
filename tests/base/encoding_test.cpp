/*
 * Checks the hex and base64 codecs in base/encoding. Hex is written in lowercase and read in
 * either case, and errors name the first bad character. Base64 uses the standard alphabet with
 * mandatory padding. Line breaks anywhere are skipped, and every other fault is reported with the
 * byte offset at which decoding stopped.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using base::Bytes;

// Builds deterministic bytes for round trips. Because 151 is odd, i*151+7 taken mod 256 hits each
// byte value once for every 256 consecutive i.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 151 + 7);
  return b;
}

TEST(Hex, EncodesLowercase) {
  EXPECT_EQ(base::hexEncode(Bytes{}), "");
  EXPECT_EQ(base::hexEncode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

// Decoding the uppercased encoding must give the same bytes, so decoding is case-insensitive.
TEST(Hex, RoundTripsEveryByteValueInBothCases) {
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<std::uint8_t>(i);
  std::string h = base::hexEncode(all);
  // Two hex digits per byte: 256 bytes give 512 characters.
  ASSERT_EQ(h.size(), 512u);
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {h, upper}) {
    auto back = base::hexDecode(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, all);
  }
}

// Errors give the offending character as a U+ code point and as itself. In "zz1" the bad pair is
// reported before the odd length, so characters are checked before the length is.
TEST(Hex, Rejections) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},  // bad pairs are reported before the odd length
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x12", "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    auto r = base::hexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

// The last case's bytes encode to "+/8=", which exercises the two characters specific to the
// standard alphabet.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, enc;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the two characters that differ from the URL alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64Encode(base::asBytes(c.plain)), c.enc);
    auto back = base::base64Decode(c.enc);
    ASSERT_TRUE(back.has_value()) << c.enc << ": " << back.error().message();
    EXPECT_EQ(base::toString(*back), c.plain);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 70; n++) {
    Bytes b = pattern(n);
    std::string enc = base::base64Encode(b);
    // Padding always fills the last group: n=4 gives (4+2)/3*4 = 8 characters, and n=0 gives 0.
    EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
    auto back = base::base64Decode(enc);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
    EXPECT_EQ(*back, b) << n;
  }
}

// CR and LF are dropped wherever they occur, even between the two padding characters in "Zg=\n=".
TEST(Base64, LineBreaksAreSkipped) {
  struct Case {
    std::string in, plain;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9vYmFy\r\n", "foobar"},
      {"\nZm\r\n9v\n", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\n\n", "f"},
  };
  for (const auto& c : cases) {
    auto r = base::base64Decode(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(base::toString(*r), c.plain);
  }
}

// Offsets as Go's encoding/base64 StdEncoding reports them.
TEST(Base64, Rejections) {
  // at is the input offset, counted over the raw text including skipped line breaks, that the
  // error message must name.
  struct Case {
    std::string in;
    int at;
  };
  // In "Zg==\nx" the offset is 5 because the skipped newline is counted. In "Zg==Zg==" decoding
  // stops at 4, where data follows the padding.
  const Case cases[] = {
      {"Zg", 0},            // padding required
      {"Zm9vY", 4},         // one dangling character
      {"Zm9", 0},
      {"Zg=", 3},           // second "=" missing at the end
      {"Zg=x", 2},          // second "=" replaced
      {"====", 0},          // padding at the start of a quantum
      {"Z===", 1},
      {"Zm9v!", 4},         // not in the alphabet
      {"Zm9v-_", 4},        // URL alphabet
      {" Zm9v", 0},         // blanks are not skipped, only line breaks
      {"Zm9v\tYmFy", 4},
      {"Zg==Zg==", 4},      // data after the padding
      {"Zm8=Zg==", 4},
      {"Zg===", 4},
      {"Zg==\nx", 5},
      {"@@not*base64@@", 0},
  };
  for (const auto& c : cases) {
    auto r = base::base64Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

}  // namespace
