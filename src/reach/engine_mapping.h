// Port mapping for the WebRTC engine: the engine seen as a MappingEngine,
// with the probe filter installed on its shared UDP socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reach/port_mapping.h"
#include "reach/probe_filter.h"

namespace ambrel {

class WebRTC;

class EngineMapping : public MappingEngine {
 public:
  // Installs the probe filter on the engine's socket (when the socket is the
  // stack's own); from then on probe datagrams never reach ICE.
  explicit EngineMapping(std::shared_ptr<WebRTC> engine);
  uint16_t LocalPort() const override;
  Status SendSignal(const protocol::SignalMessage& m) override;
  void SetExternalIP(const std::string& ip) override;
  ProbeConn& Probe() override { return *probe_; }

 private:
  std::shared_ptr<WebRTC> engine_;
  std::shared_ptr<ProbeConn> probe_;
};

// RunPortMapping for the engine, for the run command's online operation.
void RunEnginePortMapping(const ContextPtr& ctx, const std::shared_ptr<WebRTC>& engine,
                          const std::vector<std::string>& stun, const Logger& log);

}  // namespace ambrel
