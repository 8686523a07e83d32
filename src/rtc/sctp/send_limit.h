// How much an association's send buffer may hold, from the shortest round
// trip seen on its path. A pure function; the association applies it.
#pragma once

#include <cstdint>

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

}  // namespace ambrel::rtc::detail
