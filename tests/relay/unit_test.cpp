// The relay's checks on outside text and its statement formats, without a server.
#include <gtest/gtest.h>

#include "relay/statement.h"
#include "relay/validate.h"

namespace relay {
namespace {

// In these cases ValidName accepts 1 to 64 characters of lowercase letters, digits, '.', '_' and
// '-'. An empty or 65-character name, uppercase, a space, a slash, a percent sign, non-ASCII, an
// embedded NUL or a trailing newline each fail.
TEST(RelayValidate, AccountNames) {
  const std::string max64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"alice", true},          {"a", true},          {"x.y_z-0", true}, {max64, true},
      {"", false},              {max64 + "a", false}, {"Alice", false},  {"a b", false},
      {"a/b", false},           {"a%2fb", false},     {"ä", false},      {std::string("a\0b", 3), false},
      {"alice\n", false},       {"../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << base::quote(c.name);
}

// ParseCount takes plain decimal digits up to INT64_MAX. A sign, whitespace, an exponent, hex, a
// fraction, empty input, or any value past INT64_MAX gives no value rather than wrapping.
TEST(RelayValidate, Counts) {
  EXPECT_EQ(ParseCount("0"), 0);
  EXPECT_EQ(ParseCount("1000"), 1000);
  EXPECT_EQ(ParseCount("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1e3", "0x10", "1.0", "9223372036854775808",
                          "99999999999999999999", "18446744073709551616"})
    EXPECT_FALSE(ParseCount(bad).has_value()) << bad;
}

// A digest is exactly 64 lowercase hex digits. Uppercase, any other length and non-hex characters
// fail.
TEST(RelayValidate, Digests) {
  const std::string good(64, 'a');
  EXPECT_TRUE(IsDigestHex(good));
  EXPECT_TRUE(IsDigestHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsDigestHex(std::string(63, 'a')));
  EXPECT_FALSE(IsDigestHex(std::string(65, 'a')));
  EXPECT_FALSE(IsDigestHex(std::string(64, 'A')));
  EXPECT_FALSE(IsDigestHex(std::string(62, 'a') + ".."));
  EXPECT_FALSE(IsDigestHex(std::string(63, 'a') + "g"));
}

TEST(RelayValidate, ListenOnlyOnLoopback) {
  struct Case {
    std::string text, host;
    int port;
  } good[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:8787", "127.0.0.1", 8787},
      {"127.1.2.3:65535", "127.1.2.3", 65535},
      {"localhost:80", "127.0.0.1", 80},
      {"[::1]:9000", "::1", 9000},
  };
  for (const auto& c : good) {
    auto a = ParseListen(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
  // FormatListen brackets IPv6 hosts only, matching the form ParseListen accepts.
  EXPECT_EQ(FormatListen({"::1", 9000}), "[::1]:9000");
  EXPECT_EQ(FormatListen({"127.0.0.1", 5}), "127.0.0.1:5");

  for (const char* bad : {"0.0.0.0:8080", "192.168.1.10:80", "10.0.0.1:1", "[::]:80", "[::ffff:127.0.0.1]:1",
                          "example.com:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                          "::1:80", ":80", "[::1]80"}) {
    EXPECT_FALSE(ParseListen(bad)) << bad;
  }
}

// ParseQuery keeps pairs in order, repeated keys included. It decodes '+' as a space and %XX
// escapes, and gives a key without '=' an empty value. A path with no query yields an empty list,
// while a short or non-hex escape in a key or value fails the whole parse.
TEST(RelayValidate, QueryDecoding) {
  auto q = ParseQuery("/v1/send?to=a+b%2Fc&x&after=5&to=second");
  ASSERT_TRUE(q);
  std::vector<std::pair<std::string, std::string>> want = {
      {"to", "a b/c"}, {"x", ""}, {"after", "5"}, {"to", "second"}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(ParseQuery("/v1/state")->empty());
  EXPECT_EQ(ParseQuery("/p?k=%41%62")->at(0).second, "Ab");
  for (const char* bad : {"/p?to=%", "/p?to=%4", "/p?to=%zz", "/p?%g1=1"}) EXPECT_FALSE(ParseQuery(bad)) << bad;
}

// CsvField quotes a field holding a comma, quote, CR or LF, and doubles the quotes inside it. A
// field starting with '=', '@', '+' or a tab gets a leading apostrophe, and the quoting rule still
// applies afterwards, as in the HYPERLINK case. "-10" is left alone.
TEST(RelayStatement, CsvQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      // Cells a spreadsheet would evaluate are written as text; numbers stay numbers.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"@SUM(1)", "'@SUM(1)"},
      {"+1-2", "'+1-2"},
      {"\tx", "'\tx"},
      {"-10", "-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << base::quote(c.in);
}

// sat is msat divided by 1000, truncated toward zero, so -10500 gives -10. eur is empty in CSV and
// null in JSON, and CSV lines end in CRLF.
TEST(RelayStatement, RowsInBothFormats) {
  std::vector<Booking> rows = {
      {1, 1718903600, "topup", 150000, "Startguthaben"},
      {7, 0, "fee", -10500, "an alice, Nachricht \"x\""},
  };
  EXPECT_EQ(StatementCSV(rows),
            "id,ts,zeit,art,waehrung,msat,sat,referenz,eur\r\n"
            "1,1718903600,2024-06-20 17:13:20,topup,sat,150000,150,Startguthaben,\r\n"
            "7,0,1970-01-01 00:00:00,fee,sat,-10500,-10,\"an alice, Nachricht \"\"x\"\"\",\r\n");
  EXPECT_EQ(StatementJSON(rows),
            R"({"zeilen":[{"id":1,"ts":1718903600,"zeit":"2024-06-20 17:13:20","art":"topup","waehrung":"sat",)"
            R"("msat":150000,"sat":150,"referenz":"Startguthaben","eur":null},)"
            R"({"id":7,"ts":0,"zeit":"1970-01-01 00:00:00","art":"fee","waehrung":"sat","msat":-10500,)"
            R"("sat":-10,"referenz":"an alice, Nachricht \"x\"","eur":null}]})");
  // A reference starting with '=' gets the apostrophe inside a full statement too.
  EXPECT_EQ(StatementCSV({{9, 0, "drive", -1000000, "=1+1"}}),
            "id,ts,zeit,art,waehrung,msat,sat,referenz,eur\r\n"
            "9,0,1970-01-01 00:00:00,drive,sat,-1000000,-1000,'=1+1,\r\n");
  // With no rows, JSON gives an empty array and CSV gives only the header.
  EXPECT_EQ(StatementJSON({}), R"({"zeilen":[]})");
  EXPECT_EQ(StatementCSV({}), "id,ts,zeit,art,waehrung,msat,sat,referenz,eur\r\n");
}

}  // namespace
}  // namespace relay
