// Trying larger SCTP packets on one association (SctpTransport::
// tryPacketSize): the association starts with the larger path MTU and holds
// its data back; once it is up, a padded HEARTBEAT of the size tried goes
// out (sctp_packet.h), and the remote's answer confirms the size. An
// unanswered probe goes again after twice the round trip measured while the
// association was set up, plus 20 ms (40 ms to 1 s; 200 ms when none was
// measured), at most three in all; then the base size comes back. Byte in,
// byte out: the association shows it the packets it sends (for the
// verification tag the probe must carry) and receives (for the answer), and
// ticks it; the trial says what to do (send a probe, go on with the size,
// give it up), and the association does it with usrsctp.
//
// Threads: setSize() and begin() on the thread starting the association,
// before it starts; noteOutgoing() from usrsctp's output (any thread, inside
// usrsctp); strip() on the thread inside a packet's input; tick() and
// gaveUp() on the SCTP timer thread; the rest from any. One lock guards the
// trial and is never held while calling out. The phase, and whether a probe
// is out, are mirrored in atomics: every packet out and in, and every pump,
// looks at them, and they settle for good once the trial is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::rtc::detail {

// Path MTU until a larger one is confirmed: an SCTP packet plus DTLS, UDP
// and IPv6 headers stays under 1280. usrsctp counts the SCTP common header
// on top of the MTU it is given for AF_CONN, so packets reach kMtu + 12.
inline constexpr uint32_t kMtu = 1200;
inline constexpr uint32_t kCommonHeader = 12;

class PacketSizeTrial {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Phase { Off, Waiting, Confirmed, Failed };

  struct Action {
    enum Kind { None, Send, Confirm, GiveUp } kind = None;
    std::string probe;  // Send: the probe to send
  };

  // The association's ports, which the probe carries.
  PacketSizeTrial(uint16_t localPort, uint16_t remotePort) : localPort_(localPort), remotePort_(remotePort) {}

  // The size to try, at most maxSize and rounded down to a multiple of 4;
  // none when that is not above the base size.
  void setSize(size_t size, size_t maxSize);
  // The size to try; 0: none.
  size_t size() const;
  // The association starts with the larger MTU: the trial runs, with this
  // nonce in its probes, and data waits for its outcome.
  void begin(uint32_t nonce);
  Phase phase() const { return phase_.load(); }
  bool holdsData() const { return phase() == Phase::Waiting; }
  // The base size, the size tried once confirmed, or 0 while it is tried.
  size_t packetSize() const;

  // A packet of ours went out: its verification tag is the one the remote
  // expects (an INIT's, 0, is not).
  void noteOutgoing(std::string_view packet);
  // A packet came in. When it carries the answer to a probe, returns it
  // without that chunk (maybe empty), and sets firstAnswer when it is the
  // first answer to ours (tick() soon); none: the packet goes in as it is.
  std::optional<std::string> strip(std::string_view packet, bool& firstAnswer);
  // What to do now, with the association up. measuredRttMs is asked, with
  // no lock held, only when the first probe is about to go.
  Action tick(TimePoint now, const std::function<std::optional<uint32_t>()>& measuredRttMs);
  // The base MTU is back: larger packets are given up for good.
  void gaveUp();

 private:
  const uint16_t localPort_, remotePort_;
  mutable std::mutex mu_;
  size_t size_ = 0;
  uint32_t nonce_ = 0;
  uint32_t tag_ = 0;  // the verification tag of our packets
  int sent_ = 0;
  bool answered_ = false;
  std::chrono::steady_clock::duration wait_{};  // for each probe's answer
  TimePoint deadline_{};
  std::atomic<Phase> phase_{Phase::Off};
  std::atomic<bool> watching_{false};  // a probe went out: look for its answer
};

}  // namespace ambrel::rtc::detail
