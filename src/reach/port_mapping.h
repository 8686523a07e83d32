// Keeping the node reachable through a router mapping: obtain one, check
// with STUN that no second NAT sits in front of the router, have the service
// send a probe to the mapped address, advertise the external address to the
// WebRTC engine only when the probe arrived, renew the mapping, re-verify it
// when it moves, and remove it when the node goes offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "protocol/service_messages.h"
#include "reach/portmap/mapping.h"
#include "reach/probe_conn.h"

namespace ambrel {

// The engine as the mapping check uses it. SetExternalIP may be called while
// visits are served.
class MappingEngine {
 public:
  virtual ~MappingEngine() = default;
  virtual uint16_t LocalPort() const = 0;
  // Through the presence connection; an error while none is open.
  virtual Status SendSignal(const protocol::SignalMessage& m) = 0;
  // The address to advertise in candidates; empty to stop.
  virtual void SetExternalIP(const std::string& ip) = 0;
  virtual ProbeConn& Probe() = 0;
};

// What RunPortMapping reaches the world and time through; tests replace
// parts (a fake clock steps through the waits at once).
struct PortMappingHooks {
  std::function<Result<portmap::Mapping>(const ContextPtr&, uint16_t, const Logger&)> map;
  std::function<Result<std::string>(const ContextPtr&, const std::vector<std::string>&)> publicIP;
  std::function<Result<std::string>()> nonce;  // 8 random bytes as 16 hex digits
  // Waits d or until ctx ends; true when the whole time passed.
  std::function<bool(const ContextPtr&, Clock::duration)> sleep;
  // Waits for the probe; true when it came within d.
  std::function<bool(const ContextPtr&, const ProbeHit&, Clock::duration)> waitProbe;

  Clock::duration mapTimeout = std::chrono::seconds(30);
  Clock::duration renewTimeout = std::chrono::seconds(15);
  Clock::duration deleteTimeout = std::chrono::seconds(5);
  Clock::duration retryAfter = std::chrono::minutes(30);
  Clock::duration probeWait = std::chrono::milliseconds(3900);
  Clock::duration resendAfter = std::chrono::seconds(2);
  int maxSends = 15;

  static PortMappingHooks system();
};

// How long the renewal loop waits before renewing a mapping of this lifetime:
// half of it, at most an hour and at least a minute.
Clock::duration renewalWait(std::chrono::seconds lifetime);

// "a.b.c.d:port" or "[v6]:port".
std::string joinHostPort(const std::string& ip, uint16_t port);

// Runs until ctx (the online context) ends.
void RunPortMapping(const ContextPtr& ctx, MappingEngine& engine, const std::vector<std::string>& stun,
                    const Logger& log, const PortMappingHooks& hooks = PortMappingHooks::system());

}  // namespace ambrel
