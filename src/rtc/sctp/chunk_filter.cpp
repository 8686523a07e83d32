#include "rtc/sctp/chunk_filter.h"

#include <algorithm>
#include <cstdint>

#include "rtc/sctp/sctp_packet.h"

namespace ambrel::rtc::sctp {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;
constexpr uint8_t kReconfig = 130;
constexpr uint8_t kForwardTsn = 192;
constexpr uint8_t kIForwardTsn = 194;
constexpr uint16_t kAddIncomingStreams = 18;

uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }

size_t padded(size_t len) { return (len + 3) & ~size_t{3}; }

// Calls fn(offset, length, padded length) for each element of a
// type-length-value list (chunks of a packet, parameters of a chunk) from
// `at` on; false when an element's length is below the header or runs past
// the end. The last element may lack its padding.
template <class Fn>
bool walk(std::string_view s, size_t at, Fn fn) {
  while (at < s.size()) {
    if (s.size() - at < 4) return false;
    const size_t len = get16(s.data() + at + 2);
    if (len < 4 || len > s.size() - at) return false;
    const size_t step = std::min(padded(len), s.size() - at);
    fn(at, len, step);
    at += step;
  }
  return true;
}

void storeChecksum(std::string& packet) {
  for (size_t i = 8; i < 12; ++i) packet[i] = 0;
  const uint32_t c = crc32c(packet.data(), packet.size());
  for (int i = 0; i < 4; ++i) packet[8 + i] = char(c >> (8 * i));
}

void appendPadded(std::string& out, std::string_view element, size_t len) {
  out.append(element.substr(0, len));
  out.append(padded(len) - len, '\0');
}

}  // namespace

std::string_view filterIncoming(std::string_view packet, std::string& scratch, ChunkFilterReport& report) {
  if (packet.size() < kCommonHeader || !checksumValid(packet)) return packet;
  // First look: anything to take out, and is the layout sound?
  bool change = false;
  bool paramsSound = true;
  const bool chunksSound = walk(packet, kCommonHeader, [&](size_t at, size_t len, size_t) {
    const uint8_t type = uint8_t(packet[at]);
    if (type == kForwardTsn || type == kIForwardTsn) change = true;
    if (type == kReconfig) {
      const std::string_view chunk = packet.substr(at, len);
      paramsSound = paramsSound && walk(chunk, kChunkHeader, [&](size_t p, size_t, size_t) {
                      if (get16(chunk.data() + p) == kAddIncomingStreams) change = true;
                    });
    }
  });
  if (!chunksSound || !paramsSound) {
    report.malformed = true;
    return {};
  }
  if (!change) return packet;
  scratch.assign(packet.substr(0, kCommonHeader));
  walk(packet, kCommonHeader, [&](size_t at, size_t len, size_t) {
    const std::string_view chunk = packet.substr(at, len);
    const uint8_t type = uint8_t(chunk[0]);
    if (type == kForwardTsn || type == kIForwardTsn) {
      ++report.forwardTsn;
      return;
    }
    if (type != kReconfig) {
      appendPadded(scratch, chunk, len);
      return;
    }
    std::string kept(chunk.substr(0, kChunkHeader));
    size_t lastPad = 0;  // the last parameter's padding: not counted in the chunk's length
    walk(chunk, kChunkHeader, [&](size_t p, size_t plen, size_t) {
      if (get16(chunk.data() + p) == kAddIncomingStreams) {
        ++report.addStreams;
        return;
      }
      appendPadded(kept, chunk.substr(p, plen), plen);
      lastPad = padded(plen) - plen;
    });
    if (kept.size() == kChunkHeader) return;  // nothing left of it
    const size_t keptLen = kept.size() - lastPad;
    kept[2] = char(keptLen >> 8);
    kept[3] = char(keptLen);
    scratch.append(kept);
  });
  if (scratch.size() == kCommonHeader) return {};
  storeChecksum(scratch);
  return scratch;
}

}  // namespace ambrel::rtc::sctp
