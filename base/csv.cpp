#include "base/csv.h"

namespace base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits, and optionally a point or comma with more digits.
bool plainNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == intStart) return false;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    const std::size_t fracStart = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == fracStart) return false;
  }
  return i == s.size();
}

}  // namespace

std::string csvCell(std::string_view text) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos && !plainNumber(text))
    cell = "'";
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string neutraliseCsv(std::string_view csv) {
  std::string out;
  out.reserve(csv.size() + csv.size() / 16);
  std::string cell;
  std::size_t i = 0;
  while (i < csv.size()) {
    // One cell: quoted (doubled quotes inside, up to the closing quote) or plain
    // (up to the next comma or line end). Text after a closing quote belongs to
    // the same cell, as lenient readers take it.
    cell.clear();
    if (csv[i] == '"') {
      ++i;
      while (i < csv.size()) {
        if (csv[i] == '"') {
          if (i + 1 < csv.size() && csv[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += csv[i++];
      }
    }
    while (i < csv.size() && csv[i] != ',' && csv[i] != '\n' && !(csv[i] == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n'))
      cell += csv[i++];
    out += csvCell(cell);
    if (i >= csv.size()) break;
    if (csv[i] == ',') {
      out += ',';
      ++i;
    } else if (csv[i] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += "\r\n";
      i += 2;
    }
  }
  return out;
}

}  // namespace base
