#include "base/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"

namespace {

using namespace std::chrono_literals;

inline constexpr base::Kind ErrInner{"pkg: inner"};
inline constexpr base::Kind ErrOther{"pkg: other"};

// Expected texts are what Go's strconv.Quote prints for the same bytes.
TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not valid UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                         // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // beyond U+10FFFF
      {"\xe2\x82x", R"("\xe2\x82x")"},                 // sequence cut by ASCII
      // Printable runes stay as they are.
      {"Grüße, Ärger", "\"Grüße, Ärger\""},
      {"日本語", "\"日本語\""},
      {"📥 Posteingang", "\"📥 Posteingang\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Non-printable runes get \u or \U.
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << "input bytes: " << c.in;
}

// Expected texts are what Go's time.Duration.String prints.
TEST(EscapeControls, OnlyWhatBreaksALineOrATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Grüße — „ok“ 😀 \"q\" \\", "Grüße — „ok“ 😀 \"q\" \\"},  // unchanged, quotes and backslash too
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"c1\u0085 ls\u2028 ps\u2029", "c1\\u0085 ls\\u2028 ps\\u2029"},
      {"bidi\u202e\u2066", "bidi\\u202e\\u2066"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::escapeControls(c.in), c.want) << base::quote(c.in);
}

TEST(TrimSpace, OnlyAsciiWhiteSpaceAtTheEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {{"", ""}, {" \t\r\n\v\f", ""}, {"  a b  ", "a b"}, {"\nx\n", "x"},
               {"\u00a0x", "\u00a0x"}, {std::string_view("x\0", 2), std::string_view("x\0", 2)}};
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.want) << base::quote(c.in);
}

TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms + 500us, "1.5ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {80s, "1m20s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {2h + 45min + 30s + 500ms, "2h45m30.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-80s, "-1m20s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want) << c.d.count() << "ns";
}

TEST(FormatDuration, SyncBackoffSequence) {
  // The back-off log line prints these; doubling from 10 s, capped at 900 s.
  const char* want[] = {"10s", "20s", "40s", "1m20s", "2m40s", "5m20s", "10m40s", "15m0s", "15m0s"};
  auto d = 10s;
  for (const char* w : want) {
    EXPECT_EQ(base::formatDuration(d), w);
    d = std::min<std::chrono::seconds>(d * 2, 900s);
  }
}

TEST(Format, Verbs) {
  const base::Error err = base::errorf("%w: want 32 got %d", ErrInner, 31);
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {base::format("%02x", 5), "05"},
      {base::format("%02x", std::uint8_t{0x0b}), "0b"},
      {base::format("0x%02x after 0x%02x", std::uint8_t{2}, std::uint8_t{2}), "0x02 after 0x02"},
      {base::format("%02x", 0xabc), "abc"},  // width is a minimum
      {base::format("%x %X", 255, 255u), "ff FF"},
      {base::format("%04x", -1), "-001"},
      {base::format("%x", std::string_view("AB")), "4142"},
      {base::format("%d", -42), "-42"},
      {base::format("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {base::format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {base::format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {base::format("%q", "a\nb"), R"("a\nb")"},
      {base::format("drive manifest %q: %w", "x\"y", ErrInner), R"(drive manifest "x\"y": pkg: inner)"},
      {base::format("%s", std::string("text")), "text"},
      {base::format("%s / %v", err, err), "pkg: inner: want 32 got 31 / pkg: inner: want 32 got 31"},
      {base::format("%s", ErrOther), "pkg: other"},
      {base::format("%q", err), R"("pkg: inner: want 32 got 31")"},
      {base::format("100%%"), "100%"},
      {base::format("%d%% of %s", 50, "x"), "50% of x"},
      {base::format("%t %v", true, false), "true false"},
      {base::format("%.2f", 3.14159), "3.14"},
      {base::format("%v", 1.5), "1.5"},
      {base::format("%s", 80s), "1m20s"},
      {base::format("%d"), "%!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, KindSurvivesNestedWrapping) {
  base::Error inner = base::errorf("%w: want 32 got %d", ErrInner, 31);
  base::Error mid = base::errorf("envelope: %w", inner);
  base::Error outer = base::errorf("inbox decode: %w", mid);
  EXPECT_EQ(outer.message(), "inbox decode: envelope: pkg: inner: want 32 got 31");
  EXPECT_TRUE(base::is(outer, ErrInner));
  EXPECT_FALSE(base::is(outer, ErrOther));

  // A sentinel on its own is of its own kind.
  EXPECT_TRUE(base::is(base::Error(ErrInner), ErrInner));
  EXPECT_EQ(base::Error(ErrInner).message(), "pkg: inner");
  // A plain text error has no kind at all.
  EXPECT_TRUE(base::Error("plain").kinds().empty());
}

TEST(Errorf, OnlyOperandsAtPercentWKeepTheirKind) {
  const base::Error inner = base::errorf("%w: x", ErrInner);
  struct Case {
    const char* name;
    base::Error err;
    bool inner, other;
  };
  const Case cases[] = {
      {"%v prints but drops", base::errorf("ctx: %v", inner), false, false},
      {"%s prints but drops", base::errorf("ctx: %s", ErrInner), false, false},
      {"%v then %w", base::errorf("%v %w", ErrInner, ErrOther), false, true},
      {"%w then %v", base::errorf("%w %v", ErrInner, ErrOther), true, false},
      {"two %w", base::errorf("%w: %w", inner, ErrOther), true, true},
      // Operand positions must be counted past %%, widths and other verbs.
      {"after %% and %5d", base::errorf("100%% %5d %q %w", 7, "s", ErrOther), false, true},
      {"after %02x", base::errorf("0x%02x %w", 3, inner), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::is(c.err, ErrInner), c.inner);
    EXPECT_EQ(base::is(c.err, ErrOther), c.other);
  }
  // The text is the same whichever verb printed the operand.
  EXPECT_EQ(base::errorf("ctx: %v", inner).message(), base::errorf("ctx: %w", inner).message());
}

TEST(Errorf, FailfCarriesTheError) {
  auto f = []() -> base::Result<int> { return base::failf("auth: %w", ErrInner); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "auth: pkg: inner");
  EXPECT_TRUE(base::is(r.error(), ErrInner));
}

TEST(ErrnoError, ReadsLikeGoOs) {
  base::Error missing = base::errnoError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(base::is(missing, base::ErrNotExist));
  base::Error denied = base::errnoError("open", "/x/y", EACCES);
  EXPECT_EQ(denied.message(), "open /x/y: permission denied");
  EXPECT_FALSE(base::is(denied, base::ErrNotExist));
}

}  // namespace
