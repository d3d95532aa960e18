#pragma once
// Failures are values. An Error carries its full text and the sentinel kinds it
// wraps, so callers can test for a kind (like Go's errors.Is) after any number
// of "%w" wrappings.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace base {

// A sentinel error. Declare as `inline constexpr Kind ErrX{"pkg: text"};` so that
// every translation unit sees the same object; identity is by address.
struct Kind {
  std::string_view text;
};

class Error {
 public:
  Error(const Kind& k) : msg_(k.text), kinds_{&k} {}  // NOLINT: a sentinel is an error
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  Error(std::string msg, std::vector<const Kind*> kinds)
      : msg_(std::move(msg)), kinds_(std::move(kinds)) {}

  const std::string& message() const { return msg_; }
  const std::vector<const Kind*>& kinds() const { return kinds_; }
  bool is(const Kind& k) const {
    for (const Kind* p : kinds_)
      if (p == &k) return true;
    return false;
  }

 private:
  std::string msg_;
  std::vector<const Kind*> kinds_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool is(const Error& e, const Kind& k) { return e.is(k); }

// Like Go's fmt.Errorf: every "%w" operand (an Error or a Kind) prints its text and
// passes on its kinds; "%v" prints the text only, so the kind is not kept.
Error verrorf(std::string_view fmt, std::initializer_list<FmtArg> args);
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, {FmtArg(args)...});
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> failf(std::string_view fmt, const A&... args) {
  return std::unexpected<Error>(verrorf(fmt, {FmtArg(args)...}));
}

// Errors of the operating system, worded like Go's os package ("open PATH: no such
// file or directory"), with ErrNotExist for a missing file.
inline constexpr Kind ErrNotExist{"file does not exist"};
Error errnoError(std::string_view op, std::string_view path, int err);

}  // namespace base
