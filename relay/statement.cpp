/*
 * Turns an account's bookings into the two statement formats: JSON with an ordered "zeilen" array,
 * and CSV with a header line. Both emit the same nine columns in the same order. Both take the
 * time text from FormatZeit, derive the whole-sat amount from msat by integer division, and write
 * the currency as one fixed constant. In the CSV, only the text columns pass through CsvField,
 * which defers to base::csvCell.
 */
#include "relay/statement.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/csv.h"

#include "relay/pricing.h"

namespace relay {
namespace {
constexpr std::string_view kCurrency = "sat";
}

std::string FormatZeit(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fails for a time that struct tm cannot hold; the row then carries an empty time text
  // instead of failing the whole statement.
  if (!gmtime_r(&t, &tm)) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string StatementJSON(const std::vector<Booking>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Booking& b : rows) {
    nlohmann::ordered_json r;
    r["id"] = b.id;
    r["ts"] = b.ts;
    r["zeit"] = FormatZeit(b.ts);
    r["art"] = b.art;
    r["waehrung"] = kCurrency;
    r["msat"] = b.msat;
    // Integer division, so a negative fee and a positive credit of the same size give sat values
    // of the same magnitude with opposite signs.
    r["sat"] = b.msat / pricing::kMsatPerSat;  // truncated toward zero
    r["referenz"] = b.referenz;
    r["eur"] = nullptr;  // the relay keeps no exchange rate
    list.push_back(std::move(r));
  }
  nlohmann::ordered_json doc;
  doc["zeilen"] = std::move(list);
  // Indent -1 gives compact one-line output. The replace handler substitutes invalid UTF-8 in art
  // or referenz instead of letting dump throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CsvField(std::string_view text) { return base::csvCell(text); }

std::string StatementCSV(const std::vector<Booking>& rows) {
  std::string out = "id,ts,zeit,art,waehrung,msat,sat,referenz,eur\r\n";
  for (const Booking& b : rows) {
    // The numeric columns and the fixed currency are written unquoted, since they hold no comma,
    // quote or line break.
    out += std::to_string(b.id) + "," + std::to_string(b.ts) + "," + CsvField(FormatZeit(b.ts)) + "," +
           CsvField(b.art) + "," + std::string(kCurrency) + "," + std::to_string(b.msat) + "," +
           std::to_string(b.msat / pricing::kMsatPerSat) + "," + CsvField(b.referenz) + ",\r\n";
  }
  return out;
}

}  // namespace relay
