// The Host header rule of the node's loopback servers (the preview and the
// settings page). A page on some other name that its owner has pointed at
// 127.0.0.1 (DNS rebinding) reaches the same socket as the owner's own
// browser; only the Host header tells the two apart, so a loopback server
// answers only requests that name it the way a browser on this computer does.
#pragma once

#include <string_view>

namespace ambrel {

// True when `hostHeader` is "localhost", "127.0.0.1" or "[::1]" followed by
// ":" and the port of `listenAddr` (the address the server actually listens
// on, "127.0.0.1:7465"), or is `listenAddr` itself. Without a port (only
// when the server listens on port 80) the three names alone. Names are
// compared exactly, as browsers send them in lower case; an empty or missing
// header is refused.
bool localHostHeaderOK(std::string_view hostHeader, std::string_view listenAddr);

}  // namespace ambrel
