#include "rtc/sctp/send_limit.h"

#include <algorithm>

namespace ambrel::rtc::detail {

uint32_t sendLimitFor(uint32_t minRttMs) {
  if (minRttMs == kNoRtt) return kSendBuffer;
  const uint64_t limit = uint64_t{kSendLimitPerMs} * minRttMs;
  return static_cast<uint32_t>(std::clamp<uint64_t>(limit, kMinSendLimit, kSendBuffer));
}

}  // namespace ambrel::rtc::detail
