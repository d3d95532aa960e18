#pragma once
// The account statement as the client fetches it: JSON ("zeilen") and CSV.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/store.h"

namespace relay {

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string FormatZeit(std::int64_t unixSeconds);

std::string StatementJSON(const std::vector<Booking>& rows);

// RFC 4180: a header line, CRLF line ends, fields quoted when they hold a comma,
// a double quote, CR or LF, with inner quotes doubled. "eur" stays empty. Text a
// spreadsheet would evaluate is written so that it is not (base::csvCell).
std::string StatementCSV(const std::vector<Booking>& rows);
std::string CsvField(std::string_view text);

}  // namespace relay
