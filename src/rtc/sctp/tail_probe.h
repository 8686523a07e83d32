// Tail probing for one association: the last packet that carried data is
// sent once more when nothing came back for about two round trips after it,
// so a lost last packet of a burst (or its lost acknowledgement) costs a
// round trip or two instead of a whole retransmission timeout. A duplicate
// is acknowledged by the remote at once (RFC 9260 6.2), as TCP's tail loss
// probe relies on (RFC 8985). Byte in, byte out: the association hands it
// the packets it sends and the acknowledgements it hears, and sends the copy
// it returns; it also counts the packets that carried data.
//
// Threads: sent() on the thread flushing the association's output, heard()
// on the thread inside a packet's input, due() on the SCTP timer thread,
// dueAt() and counts() on any. One lock guards everything; no callback, no
// call out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::rtc::detail {

class TailProbe {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Counts {
    uint64_t dataPackets = 0;           // packets that carried DATA, retransmissions included
    uint64_t retransmittedPackets = 0;  // of those, packets carrying no DATA newer than what went before
    uint64_t probes = 0;                // tail copies handed out by due()
  };

  // How long the tail may go unanswered, from the shortest round trip of the
  // path in milliseconds (kNoRtt: unknown): two round trips and 10 ms, 20 ms
  // to 1 s; 200 ms while unknown.
  static std::chrono::milliseconds waitFor(uint32_t minRttMs);

  // A packet carrying DATA up to `tsn` went out. The copy due() handed out
  // is known again here and changes nothing. True when a tail starts
  // waiting where none waited (dueAt() moved earlier, not later).
  bool sent(std::string_view packet, uint32_t tsn, TimePoint now);
  // A packet came from the remote, acknowledging up to `cumulativeAck`
  // (none: it carried no SACK).
  void heard(std::optional<uint32_t> cumulativeAck, TimePoint now);
  // The copy of the tail to send now: when it is unacknowledged, not probed
  // yet, and nothing was sent or heard for waitFor(minRttMs).
  std::optional<std::string> due(TimePoint now, uint32_t minRttMs);
  // When due() will hand out a copy unless a packet goes or comes first;
  // none while no tail waits.
  std::optional<TimePoint> dueAt(uint32_t minRttMs) const;
  Counts counts() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;  // the packet with the highest TSN sent, until acknowledged
  uint32_t tailTsn_ = 0;
  bool haveTail_ = false;
  TimePoint sentAt_{}, lastHeard_{};
  bool probed_ = true;  // tail_ was probed (or needs none)
  std::string copy_;    // a probe on its way out: not a new tail
  Counts counts_;
};

}  // namespace ambrel::rtc::detail
