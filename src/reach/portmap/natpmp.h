// NAT-PMP (RFC 6886): the external address request and the UDP mapping
// request, with the checks on the router's replies. Byte-in, byte-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::portmap::natpmp {

inline constexpr size_t kAddressReplySize = 12;
inline constexpr size_t kMapReplySize = 16;

// Version 0, opcode 0.
std::string encodeAddressRequest();
// The external IPv4 address as text.
Result<std::string> parseAddressReply(std::string_view reply);

// Version 0, opcode 1 (UDP), the ports and the requested lifetime (0 deletes).
std::string encodeMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime);

struct MapGrant {
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};
Result<MapGrant> parseMapReply(std::string_view reply, uint16_t internalPort);

}  // namespace ambrel::portmap::natpmp
