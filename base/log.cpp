#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace base {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void logLine(std::string_view message) {
  // One message, one line: text from outside (a relay's error body, a mail's
  // subject) must not start a line of its own that reads like ours.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = "tovra " + stamp() + " ";
  line += escapeControls(message);
  line += '\n';
  std::lock_guard lock(logMu());
  if (sink()) {
    sink()(line);
    return;
  }
  // One write per line so lines from several threads never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::exit(1);
}

LogSink setLogSink(LogSink s) {
  std::lock_guard lock(logMu());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace base
