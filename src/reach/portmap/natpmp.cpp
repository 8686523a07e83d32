/*
 * Builds NAT-PMP requests and reads the replies at fixed byte offsets, with numbers in big-endian
 * order. Each parser checks length, version and opcode, then the result code, and only then reads
 * the granted values.
 */
#include "reach/portmap/natpmp.h"

#include <fmt/format.h>

#include "reach/portmap/mapping.h"

namespace ambrel::portmap::natpmp {

namespace {
// The casts through uint8_t matter where char is signed: bytes 0xC3 0x50 must give 50000, without
// sign extension. Callers check the length first.
uint16_t get16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
uint32_t get32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}
}  // namespace

std::string encodeAddressRequest() { return std::string(2, '\0'); }

Result<std::string> parseAddressReply(std::string_view reply) {
  if (reply.size() < kAddressReplySize) return fail("short NAT-PMP reply", ErrorKind::Invalid);
  uint8_t ver = uint8_t(reply[0]), op = uint8_t(reply[1]);
  // A reply carries the request's opcode plus 0x80, so request 0 is answered by 0x80 and mapping
  // request 1 by 0x81.
  if (ver != 0 || op != 0x80) return fail(fmt::format("unexpected address reply {:#x}/{:#x}", ver, op), ErrorKind::Invalid);
  if (uint16_t r = get16(reply, 2); r != 0)
    return fail(fmt::format("router refused the address request (NAT-PMP result {})", r), ErrorKind::Refused);
  return ipText(reply.substr(8, 4));
}

std::string encodeMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime) {
  std::string b(12, '\0');
  b[1] = 1;
  b[4] = char(internalPort >> 8);
  b[5] = char(internalPort);
  b[6] = char(suggestedPort >> 8);
  b[7] = char(suggestedPort);
  // Writes the highest byte first: 7200 is 0x1C20 and becomes 00 00 1C 20 in bytes 8 to 11.
  for (int i = 0; i < 4; i++) b[8 + i] = char(lifetime >> (24 - 8 * i));
  return b;
}

Result<MapGrant> parseMapReply(std::string_view reply, uint16_t internalPort) {
  if (reply.size() < kMapReplySize) return fail("short NAT-PMP reply", ErrorKind::Invalid);
  uint8_t ver = uint8_t(reply[0]), op = uint8_t(reply[1]);
  if (ver != 0 || op != 0x81) return fail(fmt::format("unexpected mapping reply {:#x}/{:#x}", ver, op), ErrorKind::Invalid);
  if (uint16_t r = get16(reply, 2); r != 0)
    return fail(fmt::format("router refused the mapping (NAT-PMP result {})", r), ErrorKind::Refused);
  // The reply echoes the internal port, which ties it to this request and not to one for another
  // port.
  if (get16(reply, 8) != internalPort) return fail("reply for a different internal port", ErrorKind::Invalid);
  MapGrant g;
  g.externalPort = get16(reply, 10);
  g.lifetime = get32(reply, 12);
  return g;
}

}  // namespace ambrel::portmap::natpmp
