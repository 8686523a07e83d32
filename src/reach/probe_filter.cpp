/*
 * Registers ProbeConn::filter as the mux's packet filter; the captured shared_ptr keeps the
 * ProbeConn alive.
 */
#include "reach/probe_filter.h"

#include "rtc/ice/udp_mux.h"

namespace ambrel {

void installProbeFilter(const std::shared_ptr<ProbeConn>& probe, rtc::UdpMux& mux) {
  mux.setPacketFilter([probe](std::string_view data, const rtc::SocketAddress&) { return probe->filter(data); });
}

}  // namespace ambrel
