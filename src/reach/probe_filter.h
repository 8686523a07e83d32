// The probe filter put in front of everything else that reads the engine's
// shared UDP socket.
#pragma once

#include <memory>

#include "reach/probe_conn.h"

namespace ambrel {

namespace rtc {
class UdpMux;
}

// From now on, for as long as the socket lives, probe datagrams go to
// `probe` and never to ICE.
void installProbeFilter(const std::shared_ptr<ProbeConn>& probe, rtc::UdpMux& mux);

}  // namespace ambrel
