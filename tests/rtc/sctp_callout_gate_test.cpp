#include "rtc/sctp/callout_gate.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace ambrel::rtc::detail {
namespace {

// Once shut nothing enters, and it is shut once; the caller's own calls
// inside are not waited for.
TEST(CalloutGate, ShutKeepsEverythingOutAndSkipsTheCallersOwn) {
  CalloutGate g;
  ASSERT_TRUE(g.enter());
  ASSERT_TRUE(g.enter());
  g.leave();
  EXPECT_FALSE(g.isShut());
  EXPECT_TRUE(g.shut(1));  // the one inside is ours: returns at once
  EXPECT_TRUE(g.isShut());
  EXPECT_FALSE(g.enter());
  EXPECT_FALSE(g.shut(1));
  g.leave();
}

// The end waits for a call inside on another thread: it returns only after
// that call has left.
TEST(CalloutGate, ShutWaitsForAnotherThreadInside) {
  CalloutGate g;
  std::promise<void> inside;
  std::atomic<bool> left{false};
  std::thread other([&] {
    ASSERT_TRUE(g.enter());
    inside.set_value();
    // Leave only once the end has begun; whatever it does meanwhile, it may
    // not be over before this.
    while (!g.isShut()) std::this_thread::yield();
    left = true;
    g.leave();
  });
  inside.get_future().wait();
  EXPECT_TRUE(g.shut(0));
  EXPECT_TRUE(left.load());
  other.join();
}

}  // namespace
}  // namespace ambrel::rtc::detail
