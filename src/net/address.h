// Small address helpers: host:port splitting with the usual rules for
// bracketed IPv6 literals, and loopback tests of IP literals.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port". Errors: "address X: missing port in address",
// "address X: too many colons in address", and the bracket variants.
Result<HostPort> splitHostPort(std::string_view addr);
// host:port, with brackets around a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

// Whether text is an IPv4 or IPv6 literal (no zone).
bool isIPLiteral(std::string_view host);
// 127.0.0.0/8, ::1, and IPv4-mapped 127.x.
bool isLoopbackIP(std::string_view host);

}  // namespace ambrel
