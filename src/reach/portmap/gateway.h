// The default gateway as the kernel reports it, and the local address this
// machine uses toward it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::portmap {

// Raw address bytes of the default gateway: 4 for IPv4 (also when the kernel
// gives it IPv4-mapped), 16 for IPv6. IPv4 routes are preferred; among routes
// of one family the lowest metric wins.
Result<std::string> defaultGateway();

// The same from the texts of /proc/net/route and /proc/net/ipv6_route.
Result<std::string> gatewayFromRouteTables(std::string_view ipv4Routes, std::string_view ipv6Routes);

// The local address the system picks for packets to the gateway's port 5351
// (a UDP socket is connected, nothing is sent), as raw bytes: 4 for IPv4, 16
// for IPv6. "unusable gateway address %v" for a gateway that is neither.
Result<std::string> localAddressToward(std::string_view gateway);

inline constexpr uint16_t kGatewayPort = 5351;

}  // namespace ambrel::portmap
