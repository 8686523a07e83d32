// Which addresses the UPnP client may talk to. Any host on the local network
// can answer a router search, so what an answer names is checked before any
// request: the device description and the control address must be plain
// http on the answering host's own address, and that address must be a
// private or link-local one of the local network (never loopback, a public
// address or another host). Bytes in, verdict out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::portmap {

// Whether the address (text) is private (10/8, 172.16/12, 192.168/16, fc00::/7)
// or link-local (169.254/16, fe80::/10). Loopback, unspecified, multicast and
// public addresses are not.
bool isLanAddress(std::string_view ip);

// ok when url is "http://" followed by the responder's own address (IPv6 in
// brackets), an optional port and an optional path, and the responder is a
// LAN address; otherwise the reason.
Status checkRouterURL(std::string_view url, std::string_view responder);

}  // namespace ambrel::portmap
