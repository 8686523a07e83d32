// The probe filter in front of the engine's UDP socket: datagrams that begin
// with "ambrel-probe-v1 " are taken out before the WebRTC stack sees them,
// and one carrying the nonce now expected wakes the mapping check.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace ambrel {

inline constexpr std::string_view kProbePrefix = "ambrel-probe-v1 ";

// Closed once, when the expected probe arrives. Any thread.
class ProbeHit {
 public:
  void close();
  bool closed() const;
  // True when closed within d; false when d passed or ctx ended first.
  bool wait(const ContextPtr& ctx, Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

class ProbeConn {
 public:
  // Records the nonce now expected and returns a fresh hit; a hit returned
  // earlier is forgotten (it never closes). Any thread.
  std::shared_ptr<ProbeHit> Expect(const std::string& nonce);

  // Looks at one datagram; true when it is a probe (it is then swallowed,
  // whatever its nonce). Called on the socket's reading thread.
  bool filter(std::string_view datagram);

 private:
  std::mutex mu_;
  std::string nonce_;  // empty: none expected
  std::shared_ptr<ProbeHit> hit_;
};

}  // namespace ambrel
