/*
 * Measures sleep as the growth of the gap between two system clocks, sampled at construction and
 * at each call of slept().
 */
#include "service/suspend_watch.h"

#include <time.h>

namespace ambrel {

namespace {

std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds suspendedSinceBoot() {
#ifdef CLOCK_BOOTTIME
  auto gap = read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
  return gap.count() > 0 ? gap : std::chrono::nanoseconds(0);
#else
  return std::chrono::nanoseconds(0);
#endif
}

SuspendWatch::SuspendWatch(std::chrono::nanoseconds threshold, Source source)
    : threshold_(threshold), source_(source ? std::move(source) : Source(suspendedSinceBoot)), last_(source_()) {}

std::chrono::nanoseconds SuspendWatch::slept() {
  auto now = source_();
  auto d = now - last_;
  // Moved forward even when the growth is below the threshold, so small differences are dropped
  // and never add up to a sleep.
  last_ = now;
  return d > threshold_ ? d : std::chrono::nanoseconds(0);
}

}  // namespace ambrel
