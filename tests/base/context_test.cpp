/*
 * Exercises base::Context as a tree of cancellable scopes. Each test derives children from the
 * background root with withCancel, withTimeout or withDeadline. It then ends some node by calling
 * its cancel function, by letting its deadline pass, or by having an ancestor end. Checks cover
 * done, err, deadline and waitFor on every affected node. The first cause to end a context stays
 * its error, and ending one node never reaches its parent or siblings.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using base::Context;
using Clock = Context::Clock;

// Waits far longer than any test needs; a wait that ends by this bound instead of
// by the event under test is a failure, not a slow pass.
constexpr auto kForever = 60s;

// ASSERT_TRUE in a void helper returns only from the helper, so a missing error skips the
// remaining checks here while the calling test continues.
void expectErr(const Context& c, const base::Kind& k) {
  auto e = c.err();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), k.text);
  EXPECT_TRUE(base::is(*e, k));
  EXPECT_TRUE(c.done());
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(1ms));
}

// The cancel functions of the unended nodes are never called; the (void) casts only keep them from
// being flagged as unused.
TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grandchild, cancelGrandchild] = child.withTimeout(1h);
  auto [sibling, cancelSibling] = parent.withCancel();

  cancelChild();
  expectErr(child, base::ErrCanceled);
  expectErr(grandchild, base::ErrCanceled);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  // A second call on an already ended context changes nothing and does not fail.
  cancelParent();  // idempotent
  expectErr(parent, base::ErrCanceled);
  expectErr(sibling, base::ErrCanceled);

  // A child of an ended context starts ended.
  auto [late, cancelLate] = parent.withCancel();
  expectErr(late, base::ErrCanceled);
  (void)cancelGrandchild;
  (void)cancelSibling;
  (void)cancelLate;
}

TEST(Context, DeadlineExceeded) {
  // A negative timeout yields a deadline already in the past, so the context is ended with
  // DeadlineExceeded from the start.
  auto [c, cancel] = Context::background().withTimeout(-1s);
  expectErr(c, base::ErrDeadlineExceeded);
  // waitFor returns true at once on an ended context rather than waiting out the bound.
  EXPECT_TRUE(c.waitFor(kForever));
  // The first cause stays the reason: a deferred cancel after the deadline does not
  // turn it into "context canceled".
  cancel();
  expectErr(c, base::ErrDeadlineExceeded);

  auto [live, cancelLive] = Context::background().withTimeout(1h);
  EXPECT_FALSE(live.done());
  cancelLive();
  expectErr(live, base::ErrCanceled);
}

TEST(Context, ParentDeadlineBoundsChild) {
  auto now = Clock::now();
  // A child's deadline is the earlier of its own and its parent's. "later" asks for now+2h but
  // reports now+1h, and a plain withCancel child inherits now+1h.
  auto [parent, cancelParent] = Context::background().withDeadline(now + 1h);
  auto [later, c1] = parent.withTimeout(2h);
  auto [earlier, c2] = parent.withDeadline(now + 10min);
  auto [plain, c3] = parent.withCancel();
  EXPECT_EQ(later.deadline(), now + 1h);
  EXPECT_EQ(earlier.deadline(), now + 10min);
  EXPECT_EQ(plain.deadline(), now + 1h);

  auto [expired, c4] = Context::background().withTimeout(-1ms);
  auto [child, c5] = expired.withTimeout(1h);
  // Although the child's own timeout is an hour away, it is born ended with its parent's
  // DeadlineExceeded.
  expectErr(child, base::ErrDeadlineExceeded);
  (void)cancelParent, (void)c1, (void)c2, (void)c3, (void)c4, (void)c5;
}

TEST(Context, WaitForWakesOnCancel) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withTimeout(1h);
  auto start = Clock::now();
  // The thread cancels the parent, not the child, so the waiting child must be woken through the
  // propagation path.
  std::thread t([&cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  bool ended = child.waitFor(kForever);
  t.join();
  EXPECT_TRUE(ended);
  // Elapsed time well under kForever shows waitFor was woken by the cancel and did not simply run
  // out its bound.
  EXPECT_LT(Clock::now() - start, kForever / 2);  // woken, not timed out
  expectErr(child, base::ErrCanceled);
  (void)cancelChild;
}

TEST(Context, WaitForEndsAtDeadline) {
  auto [c, cancel] = Context::background().withTimeout(20ms);
  auto start = Clock::now();
  EXPECT_TRUE(c.waitFor(kForever));
  EXPECT_LT(Clock::now() - start, kForever / 2);
  // Once waitFor returns, the clock has reached the deadline, so the deadline itself ended the
  // wait.
  EXPECT_GE(Clock::now(), *c.deadline());
  expectErr(c, base::ErrDeadlineExceeded);
  (void)cancel;
}

TEST(Context, WaitForElapsesOnLiveContext) {
  auto [c, cancel] = Context::background().withTimeout(1h);
  auto start = Clock::now();
  // false means the wait elapsed while the context was still live.
  EXPECT_FALSE(c.waitFor(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
  EXPECT_FALSE(c.done());
  (void)cancel;
}

// Seventeen threads race: sixteen each cancel one child and one cancels the root. Every child ends
// Canceled whichever call wins. kids is filled completely before any thread starts, so the
// captured references stay valid.
TEST(Context, ConcurrentCancelIsSafe) {
  auto [root, cancelRoot] = Context::background().withCancel();
  std::vector<std::pair<Context, std::function<void()>>> kids;
  for (int i = 0; i < 16; i++) kids.push_back(root.withCancel());
  std::vector<std::thread> ts;
  for (auto& k : kids) ts.emplace_back([&k] { k.second(); });
  ts.emplace_back([&] { cancelRoot(); });
  for (auto& t : ts) t.join();
  for (auto& k : kids) expectErr(k.first, base::ErrCanceled);
  expectErr(root, base::ErrCanceled);
}

}  // namespace
