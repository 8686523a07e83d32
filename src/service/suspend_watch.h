// Noticing that the computer slept. CLOCK_BOOTTIME keeps counting while the
// system is suspended and CLOCK_MONOTONIC (the steady clock every wait here
// runs on) does not, so the gap between them grows by exactly the time spent
// asleep. A connection that looks at the gap now and then learns that it
// woke from sleep even though none of its timers saw time pass. Not
// thread-safe: one owner calls it.
#pragma once

#include <chrono>
#include <functional>

namespace ambrel {

// Total time spent suspended since boot (boot time minus monotonic time).
std::chrono::nanoseconds suspendedSinceBoot();

class SuspendWatch {
 public:
  using Source = std::function<std::chrono::nanoseconds()>;

  // A gap growing by more than `threshold` between two looks counts as a
  // sleep. `source` replaces suspendedSinceBoot() in tests.
  explicit SuspendWatch(std::chrono::nanoseconds threshold = std::chrono::seconds(1), Source source = {});

  // The time slept since the last look, or zero when below the threshold.
  std::chrono::nanoseconds slept();

 private:
  std::chrono::nanoseconds threshold_;
  Source source_;
  std::chrono::nanoseconds last_;
};

}  // namespace ambrel
