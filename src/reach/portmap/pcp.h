// PCP (RFC 6887) MAP requests for one UDP port, and the checks on the
// router's reply. Byte-in, byte-out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::portmap::pcp {

inline constexpr size_t kMapSize = 60;  // request and the shortest usable reply
inline constexpr uint32_t kLifetime = 7200;
using Nonce = std::array<uint8_t, 12>;

// "router does not speak PCP version 2": the reply that sends us on to NAT-PMP.
inline constexpr const char* kNotVersion2 = "router does not speak PCP version 2";

struct MapRequest {
  uint32_t lifetime = kLifetime;  // 0 deletes
  std::string client;             // the local address toward the gateway, 4 or 16 bytes
  Nonce nonce{};
  uint16_t internalPort = 0;
  uint16_t suggestedPort = 0;  // the internal port to create, the granted one to renew, 0 to delete
};

std::string encodeMap(const MapRequest& r);

struct Grant {
  std::string externalIP;  // text, IPv4-mapped reduced to IPv4
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};

// Checks a reply (at least kMapSize bytes; shorter ones never get here) in
// the order the protocol gives them meaning: version, opcode, result,
// nonce, internal port.
Result<Grant> parseMapReply(std::string_view reply, const Nonce& nonce, uint16_t internalPort);

}  // namespace ambrel::portmap::pcp
