#include "rtc/sctp/packet_size_trial.h"

#include <algorithm>

#include "rtc/sctp/sctp_packet.h"

namespace ambrel::rtc::detail {

namespace {

// How long the answer to a probe may take: twice the round trip the
// association measured while it was set up, and some slack; when it measured
// none, a fixed wait.
constexpr auto kProbeSlack = std::chrono::milliseconds(20);
constexpr auto kProbeWaitMin = std::chrono::milliseconds(40);
constexpr auto kProbeWaitUnmeasured = std::chrono::milliseconds(200);
constexpr auto kProbeWaitMax = std::chrono::milliseconds(1000);
// Probes sent before larger packets are given up.
constexpr int kProbeTries = 3;

}  // namespace

void PacketSizeTrial::setSize(size_t size, size_t maxSize) {
  size = std::min(size, maxSize) & ~size_t{3};
  std::lock_guard l(mu_);
  size_ = size > kMtu + kCommonHeader ? size : 0;
}

size_t PacketSizeTrial::size() const {
  std::lock_guard l(mu_);
  return size_;
}

void PacketSizeTrial::begin(uint32_t nonce) {
  std::lock_guard l(mu_);
  nonce_ = nonce;
  phase_.store(Phase::Waiting);
}

size_t PacketSizeTrial::packetSize() const {
  switch (phase()) {
    case Phase::Waiting: return 0;
    case Phase::Confirmed: return size();
    default: return kMtu + kCommonHeader;
  }
}

void PacketSizeTrial::noteOutgoing(std::string_view packet) {
  // Nobody needs the tag before the trial or after it.
  if (phase() != Phase::Waiting || packet.size() < kCommonHeader) return;
  if (uint32_t tag = sctp::verificationTag(packet)) {
    std::lock_guard l(mu_);
    tag_ = tag;
  }
}

std::optional<std::string> PacketSizeTrial::strip(std::string_view packet, bool& firstAnswer) {
  firstAnswer = false;
  if (!watching_.load(std::memory_order_acquire) || !sctp::hasHeartbeatAck(packet)) return std::nullopt;
  std::string stripped(packet);
  auto answer = sctp::takeProbeAnswer(stripped);
  if (!answer) return std::nullopt;
  std::lock_guard l(mu_);
  if (answer->nonce == nonce_ && answer->size == size_ && !answered_) {
    answered_ = true;
    firstAnswer = true;
  }
  return stripped;
}

PacketSizeTrial::Action PacketSizeTrial::tick(TimePoint now,
                                              const std::function<std::optional<uint32_t>()>& measuredRttMs) {
  // The round trip comes from usrsctp, which may call noteOutgoing() under
  // its own locks: asked with ours released.
  uint32_t tag;
  bool first;
  {
    std::lock_guard l(mu_);
    if (phase() != Phase::Waiting) return {};
    tag = tag_;
    first = sent_ == 0 && tag != 0;
  }
  std::optional<uint32_t> rtt;
  if (first) rtt = measuredRttMs();
  std::lock_guard l(mu_);
  Action a;
  const auto send = [&] {
    a.kind = Action::Send;
    a.probe = sctp::buildProbe(localPort_, remotePort_, tag, nonce_, size_);
    ++sent_;
    deadline_ = now + wait_;
  };
  const TimePoint none{};
  if (sent_ == 0) {
    // The association is up: the first tick after, or the one posted then.
    if (first) {
      watching_.store(true, std::memory_order_release);
      wait_ = rtt ? std::clamp(std::chrono::milliseconds(2 * int64_t(*rtt)) + kProbeSlack, kProbeWaitMin,
                               kProbeWaitMax)
                  : kProbeWaitUnmeasured;
      send();
      return a;
    }
    if (deadline_ == none) deadline_ = now + kProbeWaitMax;  // nothing of ours went out yet: give it a moment
  }
  if (answered_) {
    phase_.store(Phase::Confirmed);
    a.kind = Action::Confirm;
  } else if (now >= deadline_ && deadline_ != none && sent_ > 0 && sent_ < kProbeTries) {
    // Unanswered: lost on a path that takes the size as readily as a
    // random loss of the probe or of its answer; once more (RFC 8899
    // section 5.1.3's MAX_PROBES). A larger packet, once given up, is never
    // tried again on the association.
    tag = tag_;
    if (tag) send();
  } else if (now >= deadline_ && deadline_ != none) {
    a.kind = Action::GiveUp;  // back to the base MTU before any data goes out
  }
  return a;
}

void PacketSizeTrial::gaveUp() { phase_.store(Phase::Failed); }

}  // namespace ambrel::rtc::detail
