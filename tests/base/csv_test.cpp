// CSV cells that a spreadsheet shows as text instead of evaluating them.
#include <gtest/gtest.h>

#include "base/csv.h"
#include "base/format.h"

namespace base {
namespace {

// csvCell puts an apostrophe before cells that begin with =, +, -, @, tab or CR, but not before
// plain numbers such as -10 or +5. It then applies RFC 4180 quoting where a comma, quote or line
// break needs it. "-0,25" gets no apostrophe and is only quoted for its comma.
TEST(Csv, CellsAFormulaWouldStartWithAreNeutralised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+49 30 1234", "'+49 30 1234"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"\tcmd", "'\tcmd"},
      {"\r=x", "\"'\r=x\""},
      {"-", "'-"},
      {"+", "'+"},
      // Plain numbers stay numbers.
      {"-10", "-10"},
      {"+5", "+5"},
      {"-10.5", "-10.5"},
      {"-0,25", "\"-0,25\""},
      {"42", "42"},
      // Ordinary text is only quoted where RFC 4180 needs it.
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"x=1", "x=1"},
      {"'=already", "'=already"},
  };
  // quote shows the input with its control characters visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << quote(c.in);
}

// neutraliseCsv splits a whole text into cells, neutralises each as csvCell does and keeps
// separators and line endings. Quotes that no longer serve a purpose are dropped, so "\"-3\""
// becomes -3.
TEST(Csv, WholeTextsKeepTheirShapeAndLoseTheirFormulas) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"id,art,msat,referenz\r\n1,fee,-10000,\"an alice, Nachricht 1\"\r\n",
       "id,art,msat,referenz\r\n1,fee,-10000,\"an alice, Nachricht 1\"\r\n"},
      {"1,=cmd|' /C calc'!A0,-5\r\n", "1,'=cmd|' /C calc'!A0,-5\r\n"},
      {"a,\"=x,y\"\n@b,c", "a,\"'=x,y\"\n'@b,c"},
      {"\"-3\",\"+x\"\r\n", "-3,'+x\r\n"},
      {"a,,\r\n,\r\n", "a,,\r\n,\r\n"},
      {"\"multi\r\nline\",=2\r\n", "\"multi\r\nline\",'=2\r\n"},
      {"\"say \"\"hi\"\"\",\t1\r\n", "\"say \"\"hi\"\"\",'\t1\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neutraliseCsv(c.in), c.out) << quote(c.in);
    // Feeding the output back must leave it unchanged, so an apostrophe already in place is not
    // doubled and quoting is not stacked.
    EXPECT_EQ(neutraliseCsv(c.out), c.out) << "not idempotent: " << quote(c.out);
  }
}

}  // namespace
}  // namespace base
