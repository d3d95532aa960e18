#pragma once
// Collects the process log for the life of the object, so tests can look for
// the lines a run must (or must not) write.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testlog {

class LogCapture {
 public:
  LogCapture() {
    prev_ = base::setLogSink([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSink(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The first line containing text, or nothing.
  std::optional<std::string> find(std::string_view text) const {
    std::scoped_lock lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return std::nullopt;
  }
  bool has(std::string_view text) const { return find(text).has_value(); }
  std::vector<std::string> lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  std::string all() const {
    std::scoped_lock lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogSink prev_;
};

}  // namespace testlog
