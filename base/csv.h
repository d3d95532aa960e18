#pragma once
// CSV cells (RFC 4180) that a spreadsheet opens as text and never evaluates.
#include <string>
#include <string_view>

namespace base {

// One cell: text that a spreadsheet would read as a formula (beginning with
// "=", "+", "-", "@", a tab or CR) gets a leading "'", unless it is a plain
// number such as -10 or +2.5, which stays a number; the cell is then quoted
// when it holds a comma, a double quote, CR or LF, with inner quotes doubled.
std::string csvCell(std::string_view text);

// A whole CSV text with every cell passed through csvCell. Line ends (CRLF or
// LF) stay as they are; a text already written with csvCell comes back
// unchanged.
std::string neutraliseCsv(std::string_view csv);

}  // namespace base
