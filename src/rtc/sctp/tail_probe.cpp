/*
 * Keeps a copy of the newest data packet and decides when it should go out a second time. Sending
 * stores the copy and starts its clock, hearing from the remote restarts the clock or drops the
 * copy once it is acknowledged, and due() hands it out at most once per tail.
 */
#include "rtc/sctp/tail_probe.h"

#include <algorithm>

#include "rtc/sctp/sctp_packet.h"
#include "rtc/sctp/send_limit.h"

namespace ambrel::rtc::detail {

std::chrono::milliseconds TailProbe::waitFor(uint32_t minRttMs) {
  if (minRttMs == kNoRtt) return std::chrono::milliseconds(200);
  // For example, 30 ms gives 70 ms, 0 ms gives 10 raised to 20, and 500 ms gives 1010 cut to 1000.
  return std::clamp(std::chrono::milliseconds(2 * int64_t(minRttMs) + 10), std::chrono::milliseconds(20),
                    std::chrono::milliseconds(1000));
}

bool TailProbe::sent(std::string_view packet, uint32_t tsn, TimePoint now) {
  std::lock_guard l(mu_);
  if (!copy_.empty() && packet == copy_) {
    copy_.clear();  // our own probe: the tail stays what it was
    return false;
  }
  ++counts_.dataPackets;
  // TSNs wrap around, hence tsnAfter() rather than a plain comparison.
  if (haveTail_ && !sctp::tsnAfter(tsn, tailTsn_)) {
    ++counts_.retransmittedPackets;
    return false;  // a retransmission: not the tail
  }
  const bool waited = !probed_ && !tail_.empty();
  tail_.assign(packet);
  tailTsn_ = tsn;
  haveTail_ = true;
  sentAt_ = now;
  probed_ = false;
  return !waited;
}

void TailProbe::heard(std::optional<uint32_t> cumulativeAck, TimePoint now) {
  std::lock_guard l(mu_);
  lastHeard_ = now;
  if (cumulativeAck && haveTail_ && !sctp::tsnAfter(tailTsn_, *cumulativeAck)) {
    probed_ = true;  // all acknowledged: nothing to probe
    tail_.clear();
  }
}

std::optional<std::string> TailProbe::due(TimePoint now, uint32_t minRttMs) {
  const auto wait = waitFor(minRttMs);
  std::lock_guard l(mu_);
  if (probed_ || tail_.empty() || now - std::max(sentAt_, lastHeard_) < wait) return std::nullopt;
  probed_ = true;
  // Remembered so that sent() can recognise the probe by its bytes and neither count it as data
  // nor restart the tail's clock.
  copy_ = tail_;
  ++counts_.probes;
  return tail_;
}

std::optional<TailProbe::TimePoint> TailProbe::dueAt(uint32_t minRttMs) const {
  const auto wait = waitFor(minRttMs);
  std::lock_guard l(mu_);
  if (probed_ || tail_.empty()) return std::nullopt;
  return std::max(sentAt_, lastHeard_) + wait;
}

TailProbe::Counts TailProbe::counts() const {
  std::lock_guard l(mu_);
  return counts_;
}

}  // namespace ambrel::rtc::detail
