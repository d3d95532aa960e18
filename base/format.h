#pragma once
// Printf-style formatting with the verbs our error and log texts use:
// %s %v %d %x %X %q %t %f %w %% with optional '0' flag, width and precision.
// %q quotes like Go's strconv.Quote so texts match what peers print.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>

#include "base/bytes.h"

namespace base {

class Error;
struct Kind;

// Durations print like Go's time.Duration ("1m20s", "15m0s", "1.5s", "250ms").
std::string formatDuration(std::chrono::nanoseconds d);

// s without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// Go's strconv.Quote: double quotes, escapes for control and non-printable runes,
// \x.. for bytes that are not valid UTF-8.
std::string quote(std::string_view s);

// s with the characters that could break a line or a terminal escaped the way
// quote does (\n, \r, \t, \x1b, \u2028, …), without surrounding quotes:
// C0 and C1 controls, DEL, the line and paragraph separators, bidirectional
// overrides and bytes that are not valid UTF-8. For text from outside that goes
// into one log or status line.
std::string escapeControls(std::string_view s);

// The code point at s[i] and its length, as Go's utf8.DecodeRuneInString reads
// it: {U+FFFD, 1} for a sequence that is not well-formed UTF-8.
std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i);
// Code points a terminal acts on or that reorder the text around them: C0 and C1
// controls, DEL, bidirectional overrides and isolates.
bool isTerminalControl(char32_t r);

struct FmtArg {
  enum class T { Str, Int, Uint, Float, Bool, Err, Kind, Dur };
  T t;
  std::string_view s{};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  const Error* e = nullptr;
  const Kind* k = nullptr;

  FmtArg(std::string_view v) : t(T::Str), s(v) {}
  FmtArg(const std::string& v) : t(T::Str), s(v) {}
  FmtArg(const char* v) : t(T::Str), s(v) {}
  FmtArg(char* v) : t(T::Str), s(v) {}
  FmtArg(bool v) : t(T::Bool), i(v) {}
  FmtArg(double v) : t(T::Float), f(v) {}
  FmtArg(float v) : t(T::Float), f(v) {}
  FmtArg(const Error& v) : t(T::Err), e(&v) {}
  FmtArg(const Kind& v) : t(T::Kind), k(&v) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : t(T::Dur), i(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I v) : t(T::Int), i(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I v) : t(T::Uint), u(v) {}
};

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return vformat(fmt, {FmtArg(args)...});
}

}  // namespace base
