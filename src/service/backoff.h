// Waiting between attempts: the jittered backoff shared by registration and
// the presence reconnect, with the clock and randomness replaceable in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace ambrel {

struct Pacing {
  // Waits d or until ctx ends; true when the whole time passed.
  std::function<bool(const ContextPtr&, Clock::duration)> sleep;
  // Uniform in [0, n).
  std::function<uint64_t(uint64_t)> random;

  bool wait(const ContextPtr& ctx, Clock::duration d) const;
  // d plus a uniformly random whole number of nanoseconds from 0 to d/2
  // (integer division, both ends included).
  Clock::duration jittered(Clock::duration d) const;
};

// Doubles d, at most max.
inline Clock::duration nextDelay(Clock::duration d, Clock::duration max) { return d * 2 > max ? max : d * 2; }

}  // namespace ambrel
