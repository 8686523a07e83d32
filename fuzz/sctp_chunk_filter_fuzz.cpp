// libFuzzer target: the filter in front of usrsctp never crashes or reads
// out of bounds; what it hands over is the packet itself, nothing, or a
// smaller packet with a valid checksum that holds no FORWARD-TSN and no
// request to add our outgoing streams, and that passes the filter unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/sctp/chunk_filter.h"
#include "rtc/sctp/sctp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = ambrel::rtc::sctp;
  std::string packet(reinterpret_cast<const char*>(data), size);
  // Make every input count: give it a valid checksum most of the time.
  if (size >= 12 && (data[0] & 3) != 0) {
    for (int i = 8; i < 12; ++i) packet[i] = 0;
    const uint32_t c = s::crc32c(packet.data(), packet.size());
    for (int i = 0; i < 4; ++i) packet[8 + i] = char(c >> (8 * i));
  }
  std::string scratch;
  s::ChunkFilterReport report;
  const std::string_view out = s::filterIncoming(packet, scratch, report);
  if (out.empty()) return 0;
  if (out.data() == packet.data()) {
    if (out.size() != packet.size() || report.any()) std::abort();
    return 0;
  }
  if (out.size() >= packet.size() || !s::checksumValid(out) || !report.any()) std::abort();
  // Filtering again changes nothing.
  std::string again;
  s::ChunkFilterReport second;
  const std::string_view twice = s::filterIncoming(out, again, second);
  if (twice.data() != out.data() || second.any()) std::abort();
  return 0;
}
