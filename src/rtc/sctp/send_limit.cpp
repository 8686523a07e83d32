/*
 * Turns the shortest round trip of a path into a send buffer size and tracks how far the buffer in
 * use is from it. Round trips and blocked messages come in as two separate needs, wanted() takes
 * the larger, and applied() records what was set, which later comparisons start from.
 */
#include "rtc/sctp/send_limit.h"

#include <algorithm>

namespace ambrel::rtc::detail {

uint32_t sendLimitFor(uint32_t minRttMs) {
  if (minRttMs == kNoRtt) return kSendBuffer;
  // The product is taken in 64 bits because 65536 ms would already overflow 32. For example, 3 ms
  // gives 196608 bytes, 0 ms is raised to 20480, and 16 ms or more gives the full 1 MiB.
  const uint64_t limit = uint64_t{kSendLimitPerMs} * minRttMs;
  return static_cast<uint32_t>(std::clamp<uint64_t>(limit, kMinSendLimit, kSendBuffer));
}

bool SendLimitFit::noteRoundTrip(uint32_t ms) {
  std::lock_guard l(mu_);
  if (ms >= minRttMs_) return false;
  minRttMs_ = ms;
  return true;
}

uint32_t SendLimitFit::minRtt() const {
  std::lock_guard l(mu_);
  return minRttMs_;
}

bool SendLimitFit::settled() const {
  std::lock_guard l(mu_);
  return minRttMs_ == 0;
}

bool SendLimitFit::notePump(bool blocked, size_t message) {
  std::lock_guard l(mu_);
  size_t waiting = waiting_;  // kept while something still waits
  if (!blocked) {
    waiting = 0;
  } else if (message + kSendSlack > limit_) {
    // Once the buffer has grown to fit, this branch is skipped and the old value stays, so the
    // buffer does not shrink back under a message still waiting.
    waiting = std::max(waiting, message + kSendSlack);
  }
  const bool changed = waiting != waiting_;
  waiting_ = waiting;
  return changed;
}

std::optional<uint32_t> SendLimitFit::wanted() {
  std::lock_guard l(mu_);
  const uint32_t limit = std::max<uint32_t>(sendLimitFor(minRttMs_), static_cast<uint32_t>(waiting_));
  if (limit == limit_) {
    pending_ = false;
    return std::nullopt;
  }
  return limit;
}

void SendLimitFit::applied(uint32_t limit) {
  std::lock_guard l(mu_);
  limit_ = limit;
}

uint32_t SendLimitFit::limit() const {
  std::lock_guard l(mu_);
  return limit_;
}

void SendLimitFit::setPending(bool pending) {
  std::lock_guard l(mu_);
  pending_ = pending;
}

bool SendLimitFit::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

}  // namespace ambrel::rtc::detail
