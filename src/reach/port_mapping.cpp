/*
 * Runs the mapping life cycle on the calling thread: obtain a mapping, prove it reachable from
 * outside, then renew it until renewal fails or the context ends. The external address is set on
 * the engine only after a successful check and cleared as soon as renewing stops. Time, randomness
 * and the network are reached through the hooks, apart from deleting and renewing, which the
 * mapping does itself.
 */
#include "reach/port_mapping.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "reach/portmap/portmap.h"
#include "reach/stun_query.h"

namespace ambrel {

using portmap::Mapping;

PortMappingHooks PortMappingHooks::system() {
  PortMappingHooks h;
  h.map = [](const ContextPtr& ctx, uint16_t port, const Logger& log) { return portmap::Map(ctx, port, log); };
  h.publicIP = stunPublicIP;
  h.nonce = []() -> Result<std::string> { return randomHex(8); };
  h.sleep = [](const ContextPtr& ctx, Clock::duration d) { return ctx->sleepFor(d); };
  h.waitProbe = [](const ContextPtr& ctx, const ProbeHit& hit, Clock::duration d) { return hit.wait(ctx, d); };
  return h;
}

// A lifetime of 7200 s gives 3600 s and one of 600 s gives 300 s; 60 s would give 30 s and is
// raised to a minute, as is a lifetime of zero.
Clock::duration renewalWait(std::chrono::seconds lifetime) {
  Clock::duration half = std::chrono::duration_cast<Clock::duration>(lifetime) / 2;
  return std::clamp<Clock::duration>(half, std::chrono::minutes(1), std::chrono::hours(1));
}

std::string joinHostPort(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

namespace {

// Keeps references to the engine, the STUN list and the hooks, so all three must outlive loop().
class Run {
 public:
  Run(const ContextPtr& ctx, MappingEngine& engine, const std::vector<std::string>& stun, const Logger& log,
      const PortMappingHooks& h)
      : ctx_(ctx), engine_(engine), stun_(stun), log_(log), h_(h) {}

  void loop() {
    while (!ctx_->done()) {
      if (auto m = obtain()) {
        renewLoop(std::move(*m));
        // Withdrawn before the pause below, so the engine does not offer a dead address for the
        // whole of retryAfter.
        engine_.SetExternalIP("");
        if (ctx_->done()) return;
      }
      if (!h_.sleep(ctx_, h_.retryAfter)) return;
    }
  }

 private:
  // Removal must work while the node shuts down: a context of its own.
  void remove(const Mapping& m) {
    auto [dctx, cancel] = Context::withTimeout(Context::background(), h_.deleteTimeout);
    auto st = m.Delete(dctx);
    cancel();
    if (!st) log_.info("could not delete port mapping", {{"reason", st.error()}});
  }

  // Returns a mapping only once verify() has advertised it; one that was granted but proves
  // unusable is deleted first, so it does not linger on the router.
  std::optional<Mapping> obtain() {
    uint16_t port = engine_.LocalPort();
    auto [mctx, cancel] = Context::withTimeout(ctx_, h_.mapTimeout);
    auto m = h_.map(mctx, port, log_);
    cancel();
    if (!m) {
      log_.info("no port mapping available", {{"reason", m.error()}});
      return std::nullopt;
    }
    log_.info("port mapping obtained", {{"mapping", m->String()}});
    // SetExternalIP carries no port, so the external port has to equal the local one: with 40000
    // wanted and 40001 granted, the mapping is removed.
    if (m->ExternalPort != port) {
      log_.info("router granted a different external port; not advertising",
                {{"wanted", int(port)}, {"granted", int(m->ExternalPort)}});
      remove(*m);
      return std::nullopt;
    }
    if (!verify(*m)) {
      remove(*m);
      return std::nullopt;
    }
    return std::move(*m);
  }

  // Goes from the cheap check to the costly one: compare addresses, then ask for a probe and wait
  // for it. On success it has already advertised the address; on failure the caller must remove
  // the mapping.
  bool verify(const Mapping& m) {
    auto seen = h_.publicIP(ctx_, stun_);
    if (!seen) {
      log_.info("cannot verify mapping without STUN", {{"reason", seen.error()}});
      return false;
    }
    if (*seen != m.ExternalIP) {
      log_.info("mapping not advertised: another NAT upstream", {{"router_reports", m.ExternalIP}, {"stun_sees", *seen}});
      return false;
    }
    auto nonce = h_.nonce();
    if (!nonce) return false;
    // Registered before the request goes out, so that even a probe arriving at once is expected.
    auto hit = engine_.Probe().Expect(*nonce);
    std::string addr = joinHostPort(m.ExternalIP, m.ExternalPort);
    protocol::SignalMessage probe;
    probe.v = 1;
    probe.type = protocol::kProbe;
    probe.addr = addr;
    probe.nonce = *nonce;
    bool sent = false;
    // Sending fails while no presence connection is open, hence the retries. With the defaults, 15
    // tries have 14 pauses of 2 s between them, about 28 s in all; no pause follows the last try.
    for (int i = 0; i < h_.maxSends; i++) {
      if (ctx_->done()) break;
      if (engine_.SendSignal(probe)) {
        sent = true;
        break;
      }
      if (i + 1 < h_.maxSends && !h_.sleep(ctx_, h_.resendAfter)) return false;
    }
    if (!sent) {
      log_.info("mapping not verified: could not reach the server for a probe");
      return false;
    }
    if (!h_.waitProbe(ctx_, *hit, h_.probeWait)) {
      if (ctx_->done()) return false;
      log_.info("mapping not verified: probe packets did not arrive (inbound blocked)", {{"addr", addr}});
      return false;
    }
    engine_.SetExternalIP(m.ExternalIP);
    log_.info("port mapping verified and advertised", {{"addr", addr}, {"protocol", m.Protocol}});
    return true;
  }

  // Returns when the mapping can no longer be relied on or ctx has ended; loop() then clears the
  // address in either case.
  void renewLoop(Mapping current) {
    uint16_t port = engine_.LocalPort();
    for (;;) {
      if (!h_.sleep(ctx_, renewalWait(current.Lifetime))) {
        remove(current);
        return;
      }
      auto [rctx, cancel] = Context::withTimeout(ctx_, h_.renewTimeout);
      auto next = current.Renew(rctx);
      cancel();
      if (!next) {
        log_.info("port mapping renewal failed", {{"reason", next.error()}});
        return;
      }
      // An unchanged address and port keep their earlier verification, so an ordinary renewal
      // sends no probe.
      if (next->ExternalIP != current.ExternalIP || next->ExternalPort != current.ExternalPort) {
        log_.info("port mapping moved on renewal, re-verifying", {{"mapping", next->String()}});
        if (next->ExternalPort != port || !verify(*next)) {
          remove(*next);
          return;
        }
      }
      // The renewed mapping's own lifetime sets the next wait.
      current = std::move(*next);
    }
  }

  ContextPtr ctx_;
  MappingEngine& engine_;
  const std::vector<std::string>& stun_;
  Logger log_;
  const PortMappingHooks& h_;
};

}  // namespace

void RunPortMapping(const ContextPtr& ctx, MappingEngine& engine, const std::vector<std::string>& stun,
                    const Logger& log, const PortMappingHooks& hooks) {
  Run(ctx, engine, stun, log, hooks).loop();
}

}  // namespace ambrel
