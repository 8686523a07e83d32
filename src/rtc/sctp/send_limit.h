// How much an association's send buffer may hold, from the shortest round
// trip seen on its path (sendLimitFor, a pure function), and the state of
// fitting it (SendLimitFit); the association applies it to usrsctp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ambrel::rtc::detail {

// The full send buffer: nothing is allocated up front; it bounds what one
// association queues.
inline constexpr uint32_t kSendBuffer = 1u << 20;
// The send buffer on paths of under a millisecond (the visitor on this
// machine or next to it): one 16 KiB message and room to spare. And what it
// grows by per millisecond of round trip.
inline constexpr uint32_t kMinSendLimit = 20u << 10;
inline constexpr uint32_t kSendLimitPerMs = 64u << 10;

// No round trip measured yet.
inline constexpr uint32_t kNoRtt = UINT32_MAX;

// The send buffer for a path whose shortest round trip is minRttMs (0: under
// a millisecond; kNoRtt: unknown). usrsctp keeps sent data in the send buffer
// until it is acknowledged, so this bounds the data in flight. On a short
// path the receiving browser, not the network, is the bottleneck, and the
// only queue is its own: a UDP socket buffer of 128 KiB in Chromium, and
// behind it a thread that pays for every datagram and every wakeup. A window
// larger than the path needs only fills that queue: datagrams beyond it are
// lost (a retransmission each, now and then a retransmission timeout), and
// long runs of them cost the browser more per datagram (measured: a third
// less CPU in Chromium's receiving thread at 20 KiB than at 48 KiB in
// flight, and more throughput). So the buffer holds what a fast sender needs
// on the path and little more: 20 KiB under a millisecond, then 64 KiB per
// millisecond of round trip, at most the full buffer (1 MiB).
uint32_t sendLimitFor(uint32_t minRttMs);

// Room beyond a message's own bytes for usrsctp to take it whole.
inline constexpr size_t kSendSlack = 4096;

// Fitting one association's send buffer: the shortest round trip seen, the
// room a message too large for the buffer waits for (usrsctp takes a message
// whole or not at all), the buffer as set, and whether a change waits to be
// applied. Byte in, byte out: the association reports round trips and its
// pump's outcome, asks what the buffer should be, and says what it set.
//
// Threads: noteRoundTrip() from the transport's user (a round trip measured
// before the association) and the SCTP timer thread; notePump() from the
// thread running the association's pump (any); wanted() and applied() on
// the SCTP timer thread; the rest from any. One lock guards it all; no
// callback, no call out.
class SendLimitFit {
 public:
  // A round trip of the path, whole milliseconds: true when it is the
  // shortest yet (the buffer may shrink).
  bool noteRoundTrip(uint32_t ms);
  uint32_t minRtt() const;
  // The round trip reads under a millisecond: nothing is left to fit.
  bool settled() const;
  // The pump's turn ended, blocked on a message of `message` bytes or not:
  // true when the room a waiting message needs changed (raised for one
  // larger than the buffer, dropped once nothing waits).
  bool notePump(bool blocked, size_t message);
  // The buffer the association should have, when it differs from the one it
  // has; none (and nothing pending) when they agree.
  std::optional<uint32_t> wanted();
  // The buffer was set to `limit`.
  void applied(uint32_t limit);
  // What the buffer is set to.
  uint32_t limit() const;
  // A change asked for and not applied yet.
  void setPending(bool pending);
  bool pending() const;

 private:
  mutable std::mutex mu_;
  uint32_t minRttMs_ = kNoRtt;  // kNoRtt: not measured yet, the buffer stays full size
  size_t waiting_ = 0;          // room the blocked message needs, when more than the buffer
  uint32_t limit_ = kSendBuffer;
  bool pending_ = false;
};

}  // namespace ambrel::rtc::detail
