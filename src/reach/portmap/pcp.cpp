/*
 * Writes a PCP MAP request into a zeroed 60-byte buffer and reads the reply at matching offsets.
 * The nonce and internal port sent in the request must come back unchanged before a grant is
 * accepted.
 */
#include "reach/portmap/pcp.h"

#include <cstring>

#include <fmt/format.h>

#include "reach/portmap/mapping.h"

namespace ambrel::portmap::pcp {

namespace {

void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
uint16_t get16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
uint32_t get32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

std::string encodeMap(const MapRequest& r) {
  std::string b(kMapSize, '\0');
  b[0] = 2;  // version
  b[1] = 1;  // MAP request
  put32(b, 4, r.lifetime);
  bool v4 = r.client.size() != 16;
  if (v4) {
    b[18] = b[19] = '\xff';
    if (r.client.size() == 4) std::memcpy(&b[20], r.client.data(), 4);
  } else {
    std::memcpy(&b[8], r.client.data(), 16);
  }
  std::memcpy(&b[24], r.nonce.data(), 12);
  b[36] = 17;  // UDP
  put16(b, 40, r.internalPort);
  put16(b, 42, r.suggestedPort);
  // Bytes 44 to 59 hold the suggested external address. The mapped zero address asks for IPv4
  // without naming one.
  if (v4) b[54] = b[55] = '\xff';  // ::ffff:0.0.0.0
  return b;
}

Result<Grant> parseMapReply(std::string_view reply, const Nonce& nonce, uint16_t internalPort) {
  if (reply.size() < kMapSize) return fail("short PCP reply", ErrorKind::Invalid);
  if (uint8_t(reply[0]) != 2) return fail(kNotVersion2, ErrorKind::Unavailable);
  if (uint8_t(reply[1]) != 0x81) return fail(fmt::format("unexpected opcode {:#x}", uint8_t(reply[1])), ErrorKind::Invalid);
  uint8_t result = uint8_t(reply[3]);
  // Result 1 means an unsupported version, so it gives the same error as a wrong version byte, the
  // one pcpOrNatpmp matches to fall back.
  if (result == 1) return fail(kNotVersion2, ErrorKind::Unavailable);
  if (result != 0) return fail(fmt::format("router refused the mapping (PCP result {})", result), ErrorKind::Refused);
  if (std::memcmp(reply.data() + 24, nonce.data(), 12) != 0) return fail("reply nonce mismatch", ErrorKind::Invalid);
  if (get16(reply, 40) != internalPort) return fail("reply for a different internal port", ErrorKind::Invalid);
  Grant g;
  g.externalPort = get16(reply, 42);
  g.externalIP = ipText(reply.substr(44, 16));
  g.lifetime = get32(reply, 4);
  return g;
}

}  // namespace ambrel::portmap::pcp
