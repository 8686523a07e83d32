/*
 * Adapts the WebRTC engine to the interface the port mapping loop drives: calls are forwarded to
 * the engine, while probes are watched for on the engine's own socket, the one the mapping leads
 * to.
 */
#include "reach/engine_mapping.h"

#include "rtc/ice/udp_mux.h"
#include "visits/webrtc.h"

namespace ambrel {

EngineMapping::EngineMapping(std::shared_ptr<WebRTC> engine)
    : engine_(std::move(engine)), probe_(std::make_shared<ProbeConn>()) {
  if (engine_ && engine_->mux()) installProbeFilter(probe_, *engine_->mux());
}

uint16_t EngineMapping::LocalPort() const { return uint16_t(engine_->Port()); }

Status EngineMapping::SendSignal(const protocol::SignalMessage& m) { return engine_->SendSignal(m); }

void EngineMapping::SetExternalIP(const std::string& ip) { engine_->SetExternalIP(ip); }

void RunEnginePortMapping(const ContextPtr& ctx, const std::shared_ptr<WebRTC>& engine,
                          const std::vector<std::string>& stun, const Logger& log) {
  if (!engine) return;
  // Lives on this stack frame, which is enough because RunPortMapping blocks until ctx ends.
  EngineMapping em(engine);
  RunPortMapping(ctx, em, stun, log);
}

}  // namespace ambrel
