/*
 * Tests how cancellation and deadlines travel through a tree of contexts. Cancelling reaches down
 * to descendants and leaves ancestors running, and a wait on a context ends early when that
 * context does. The timing tests pair a short deadline with a much longer sleep, so they need no
 * exact timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

using namespace ambrel;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrand] = Context::withTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());
  EXPECT_EQ(grandchild->err().message(), "context canceled");
  EXPECT_EQ(grandchild->err().kind(), ErrorKind::Canceled);
  cancelParent();
  EXPECT_TRUE(parent->done());
  // A child made from a parent that is already cancelled must be done from the start.
  auto [late, cancelLate] = Context::withCancel(parent);
  EXPECT_TRUE(late->done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto start = Clock::now();
  // False means the context ended before the sleep did. The 5s bound leaves slack for a slow
  // machine yet stays well below the full 10s.
  EXPECT_FALSE(ctx->sleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx->err().kind(), ErrorKind::DeadlineExceeded);
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = Context::withTimeout(Context::background(), 30ms);
  auto [child, c2] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  // The child asks for an hour but must take over the parent's 30ms deadline exactly.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_FALSE(child->sleepFor(10s));
}

TEST(Context, OnDoneRunsOnceFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  auto reg = ctx->onDone([&] { calls++; });
  std::thread t([c = cancel] { c(); });
  t.join();
  // The second cancel must not run the callback again, so the count stays at 1.
  cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs the callback at once, before the count is read below.
  auto late = ctx->onDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, SleepCompletesWhenNotCanceled) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_TRUE(ctx->sleepFor(5ms));
}
