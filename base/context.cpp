/*
 * Each Context shares one State: a mutex-guarded effective deadline, a cause set once on
 * cancellation, and weak links to its children. withDeadline links a new child into its parent,
 * keeps the earlier of the two deadlines and cancels the child at once if the parent has already
 * ended. Cancelling wakes waiters and then passes the same cause down to every child still alive.
 * Deadlines are not timers: err and waitFor compare against the clock when called.
 */
#include "base/context.h"

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;  // already the minimum with the parent's
  const Kind* cancelled = nullptr;             // set once
  std::vector<std::weak_ptr<State>> children;

  // Children are collected under this State's lock but cancelled after it is released, so a
  // parent's and a child's mutex are never held together.
  void cancel(const Kind* why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      // The first cause wins: a deadline that already passed stays the reason
      // even when cancel() runs afterwards (the usual deferred cancel).
      if (why == &ErrCanceled && deadline && Clock::now() >= *deadline) why = &ErrDeadlineExceeded;
      cancelled = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(why);
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, std::function<void()>> Context::withCancel() const {
  // time_point::max means no deadline of the child's own; it still inherits the parent's.
  return withDeadline(Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point d) const {
  auto child = std::make_shared<State>();
  std::optional<Clock::time_point> parentDeadline;
  const Kind* parentCancelled = nullptr;
  {
    std::lock_guard lock(s_->mu);
    parentDeadline = s_->deadline;
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Drop finished children, or a long-lived parent accumulates one entry per child forever.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (d != Clock::time_point::max()) child->deadline = d;
  if (parentDeadline && (!child->deadline || *parentDeadline < *child->deadline))
    child->deadline = parentDeadline;
  if (parentCancelled) child->cancel(parentCancelled);
  std::weak_ptr<State> weak = child;
  // The cancel function holds only a weak reference, so it keeps no State alive and does nothing
  // once the context is gone.
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->cancel(&ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::withTimeout(Clock::duration t) const {
  return withDeadline(Clock::now() + t);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return Error(*s_->cancelled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  bool byDeadline = s_->deadline && *s_->deadline <= until;
  auto end = byDeadline ? *s_->deadline : until;
  // For example, with a deadline 50 ms away and d = 200 ms it wakes at the deadline and returns
  // true; with no deadline it returns false after 200 ms unless cancelled first.
  s_->cv.wait_until(lock, end, [&] { return s_->cancelled != nullptr; });
  if (s_->cancelled) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

}  // namespace base
