// The public address of this machine as a STUN server sees it (RFC 5389
// Binding request on a socket of its own, IPv4).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

// "host:port" from "host", "host:port", "stun:host" or "stun:host:port"
// (default port 3478); "unusable STUN server %q" when it is none of these.
Result<std::string> normalizeStunServer(const std::string& server);

// One query with a limit of 5 seconds (within ctx). The address as text.
Result<std::string> stunQuery(const ContextPtr& ctx, const std::string& server);

// The servers in order; the first address found. Each failure is remembered
// as "<server>: <error>"; all failing gives them joined one per line.
Result<std::string> stunPublicIP(const ContextPtr& ctx, const std::vector<std::string>& servers);

}  // namespace ambrel
