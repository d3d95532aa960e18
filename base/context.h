#pragma once
// Deadline and cancellation for background work, modelled on Go's context: a
// child ends when its parent ends, its own deadline passes, or it is cancelled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr Kind ErrCanceled{"context canceled"};
inline constexpr Kind ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child with its own cancel function; cancelling is idempotent and safe from
  // any thread.
  std::pair<Context, std::function<void()>> withCancel() const;
  std::pair<Context, std::function<void()>> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> withTimeout(Clock::duration timeout) const;

  // The effective deadline (the earliest of this context and its ancestors).
  std::optional<Clock::time_point> deadline() const;
  // Ended: cancelled, or past the deadline (here or in an ancestor).
  bool done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded, nothing while it runs.
  std::optional<Error> err() const;
  // Sleeps for d or until the context ends, whichever comes first; true when it ended.
  bool waitFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
