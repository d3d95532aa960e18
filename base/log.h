#pragma once
// One process-wide logger on standard error. Every line reads
// "tovra YYYY/MM/DD HH:MM:SS message" in local time. There are no levels; a
// warning starts with "WARN: ".
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

void logLine(std::string_view message);
[[noreturn]] void fatalLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(vformat(fmt, {FmtArg(args)...}));
}
// Logs the line and ends the process with status 1.
template <class... A>
[[noreturn]] void fatalf(std::string_view fmt, const A&... args) {
  fatalLine(vformat(fmt, {FmtArg(args)...}));
}

// Replaces where finished lines go (tests capture them); an empty function restores
// standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

}  // namespace base
