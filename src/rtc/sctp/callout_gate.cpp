/*
 * One locked count and a one-way flag decide entry and when shut() returns.
 */
#include "rtc/sctp/callout_gate.h"

namespace ambrel::rtc::detail {

bool CalloutGate::enter() {
  std::lock_guard l(mu_);
  if (shut_) return false;
  ++inside_;
  return true;
}

void CalloutGate::leave() {
  std::lock_guard l(mu_);
  // A waiting shut(1) must wake at 2 to 1, not only at zero.
  if (--inside_ == 0 || shut_) left_.notify_all();
}

bool CalloutGate::shut(int mine) {
  std::unique_lock l(mu_);
  if (shut_) return false;
  // Set before waiting, so the count can only fall.
  shut_ = true;
  left_.wait(l, [&] { return inside_ <= mine; });
  return true;
}

bool CalloutGate::isShut() const {
  std::lock_guard l(mu_);
  return shut_;
}

}  // namespace ambrel::rtc::detail
