// A clock for the transport tests that stands still until stepped: a mux
// opened on it runs its timers (and ICE and DTLS theirs) only as the test
// moves time on, so a timeout or a retransmission is shown by stepping past
// it instead of waiting it out.
//
// Any thread may read or step it; stepping wakes every mux watching it, on
// the stepping thread. settle() then tells when a mux has run what came due.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/ice/mux_clock.h"
#include "rtc/ice/udp_mux.h"
#include "rtc_test_util.h"
#include "support/test_support.h"

namespace ambrel::rtc::testing {

class FakeClock final : public MuxClock {
 public:
  // Starts well after the steady clock's epoch, as a real clock would.
  FakeClock() : now_(time_point(std::chrono::hours(1000))) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::optional<duration> sleepLimit(duration) const override { return std::nullopt; }
  void watch(std::weak_ptr<MuxClockWatcher> watcher) override {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(watcher));
  }

  // Moves time on and wakes the watchers (outside the lock).
  void advance(duration d) {
    std::vector<std::shared_ptr<MuxClockWatcher>> live;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
      for (const auto& w : watchers_) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
    }
    for (const auto& w : live) w->clockMoved();
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::vector<std::weak_ptr<MuxClockWatcher>> watchers_;
};

inline std::shared_ptr<UdpMux> openMux(std::shared_ptr<MuxClock> clock) {
  UdpMux::Options o;
  o.clock = std::move(clock);
  auto m = UdpMux::open(o);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

// Returns once the mux's loop has run every timer due at the clock's time
// when called (and whatever those timers made due at once): the first task
// runs in a pass of the loop that ends with the due timers, the second in
// the pass after.
inline void settle(UdpMux& mux) {
  onLoop(mux, [] {});
  onLoop(mux, [] {});
}

// Steps the clock and lets each mux run what came due. Each first finishes
// the work it is at: a time read in the middle of some work (when a check
// was sent, say) is then never read after the step.
template <class... Muxes>
void step(FakeClock& clock, MuxClock::duration d, Muxes&... muxes) {
  (settle(muxes), ...);
  clock.advance(d);
  (settle(muxes), ...);
}

// Steps the clock by `by` at a time until done() holds, for at most `limit`
// of the clock's time: how far it went, or nullopt. For what timers alone
// bring about (a timeout): the answer bounds when it happened.
template <class Pred, class... Muxes>
std::optional<MuxClock::duration> stepUntil(FakeClock& clock, MuxClock::duration by, MuxClock::duration limit, Pred done,
                                         Muxes&... muxes) {
  MuxClock::duration moved{};
  while (!done()) {
    if (moved >= limit) return std::nullopt;
    step(clock, by, muxes...);
    moved += by;
  }
  return moved;
}

// Waits (in real time, up to `timeout`) for done(), moving the clock on by
// 10 ms each time it looks (every 10 ms of real time): for what also needs
// datagrams to cross, such as connecting. The clock never runs ahead of
// real time.
template <class Pred, class... Muxes>
bool runUntil(FakeClock& clock, std::chrono::milliseconds timeout, Pred done, Muxes&... muxes) {
  return ambrel::testing::waitFor(
      [&] {
        if (done()) return true;
        step(clock, std::chrono::milliseconds(10), muxes...);
        return done();
      },
      timeout, std::chrono::milliseconds(10));
}

}  // namespace ambrel::rtc::testing
