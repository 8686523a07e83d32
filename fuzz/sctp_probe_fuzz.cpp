// libFuzzer target: looking for our probe's answer in an incoming SCTP
// packet must never crash or read out of bounds; when it takes the answer
// out, what is left is empty or a packet with a valid checksum, smaller than
// before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/sctp/sctp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = ambrel::rtc::sctp;
  std::string packet(reinterpret_cast<const char*>(data), size);
  const bool quick = s::hasHeartbeatAck(packet);
  // Make every input count: give it a valid checksum half of the time.
  if (size >= 12 && (data[0] & 1)) {
    for (int i = 8; i < 12; ++i) packet[i] = 0;
    uint32_t c = s::crc32c(packet.data(), packet.size());
    for (int i = 0; i < 4; ++i) packet[8 + i] = char(c >> (8 * i));
  }
  const size_t before = packet.size();
  if (auto answer = s::takeProbeAnswer(packet)) {
    if (!quick || packet.size() >= before) std::abort();
    if (!packet.empty() && !s::checksumValid(packet)) std::abort();
  }
  return 0;
}
