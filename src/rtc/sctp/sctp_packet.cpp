/*
 * Builds padded SCTP heartbeat probes and reads packets chunk by chunk, straight from their bytes.
 * The chunk walkers start after the 12-byte common header, read each chunk's big-endian length and
 * step to the next 4-byte boundary. buildProbe writes the mark, nonce and size that
 * takeProbeAnswer later matches in a heartbeat answer, so both depend on the same layout
 * constants. The functions share no mutable state, and the CRC table is computed at compile time.
 */
#include "rtc/sctp/sctp_packet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ambrel::rtc::sctp {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;
constexpr uint8_t kHeartbeat = 4;
constexpr uint8_t kHeartbeatAck = 5;
constexpr uint8_t kPad = 0x84;  // RFC 4820; a receiver that does not know it skips it silently
constexpr uint16_t kHeartbeatInfo = 1;
// Heartbeat information of our probes: a mark, the nonce, the size.
constexpr char kMark[8] = {'p', 'm', 't', 'u', 'p', 'r', 'o', 'b'};
constexpr size_t kInfoLen = sizeof kMark + 4 + 4;
// Chunk header, parameter header and information: 4 + 4 + 16 = 24 bytes, already a multiple of 4,
// so the PAD chunk can follow directly.
constexpr size_t kHeartbeatChunkLen = kChunkHeader + 4 + kInfoLen;

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bit-reflected CRC: the low bit leaves first. Entry 128 shifts down to 1 in seven steps, and
    // the eighth makes it 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

// The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
// sign-extend into the upper bits.
uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }
uint32_t get32(const char* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint32_t(uint8_t(p[3]));
}
void put16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
void put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

// The checksum over the packet with its checksum field taken as zero.
uint32_t packetChecksum(std::string_view packet) {
  static constexpr char kZero[4] = {};
  uint32_t c = ~0u;
  auto feed = [&c](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) c = kTable[(c ^ uint8_t(p[i])) & 0xff] ^ (c >> 8);
  };
  // Needs at least 12 bytes, or the length of the last feed would wrap. checksumValid tests this
  // first; the callers of storeChecksum hold longer packets.
  feed(packet.data(), 8);
  feed(kZero, 4);
  feed(packet.data() + kCommonHeader, packet.size() - kCommonHeader);
  return ~c;
}

// The CRC goes on the wire least significant byte first.
void storeChecksum(std::string& packet) {
  uint32_t c = packetChecksum(packet);
  for (int i = 0; i < 4; ++i) packet[8 + i] = char(c >> (8 * i));
}

}  // namespace

bool hasHeartbeatAck(std::string_view packet) {
  size_t at = kCommonHeader;
  while (at + kChunkHeader <= packet.size()) {
    if (uint8_t(packet[at]) == kHeartbeatAck) return true;
    const size_t len = get16(packet.data() + at + 2);
    // A length below the chunk header's own 4 bytes is malformed, and a zero would keep the loop
    // on the same chunk for ever.
    if (len < kChunkHeader) return false;
    at += (len + 3) & ~size_t{3};
  }
  return false;
}

std::optional<uint32_t> highestTsn(std::string_view packet) {
  std::optional<uint32_t> out;
  size_t at = kCommonHeader;
  while (at + kChunkHeader <= packet.size()) {
    const uint8_t type = uint8_t(packet[at]);
    const size_t len = get16(packet.data() + at + 2);
    if (len < kChunkHeader || at + len > packet.size()) break;  // malformed: no more chunks
    if ((type == 0 || type == 64) && len >= kChunkHeader + 4) {
      const uint32_t tsn = get32(packet.data() + at + kChunkHeader);  // DATA, I-DATA
      // Serial comparison survives wrap-around: 1 counts as after 0xFFFFFFFF, since their
      // difference is 2.
      if (!out || tsnAfter(tsn, *out)) out = tsn;
    }
    at += (len + 3) & ~size_t{3};
  }
  return out;
}

std::optional<uint32_t> cumulativeAck(std::string_view packet) {
  size_t at = kCommonHeader;
  while (at + kChunkHeader <= packet.size()) {
    const uint8_t type = uint8_t(packet[at]);
    const size_t len = get16(packet.data() + at + 2);
    if (len < kChunkHeader || at + len > packet.size()) break;  // malformed: no more chunks
    if ((type == 3 || type == 16) && len >= kChunkHeader + 4) {
      // The first acknowledgement chunk decides; later ones are not looked at.
      return get32(packet.data() + at + kChunkHeader);  // SACK, NR-SACK
    }
    at += (len + 3) & ~size_t{3};
  }
  return std::nullopt;
}

uint32_t crc32c(const void* data, size_t len) {
  uint32_t c = ~0u;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

bool checksumValid(std::string_view packet) {
  if (packet.size() < kCommonHeader) return false;
  uint32_t want = 0;
  for (int i = 0; i < 4; ++i) want |= uint32_t(uint8_t(packet[8 + i])) << (8 * i);
  return packetChecksum(packet) == want;
}

uint32_t verificationTag(std::string_view packet) {
  return packet.size() < kCommonHeader ? 0 : get32(packet.data() + 4);
}

std::string buildProbe(uint16_t srcPort, uint16_t dstPort, uint32_t vtag, uint32_t nonce, size_t size) {
  // For example, 1203 becomes 1200, with a PAD chunk of 1200 - 12 - 24 = 1164 bytes; 10 becomes
  // 64, with a PAD of 28.
  size = std::max(size & ~size_t{3}, kMinProbeSize);
  std::string p(size, '\0');
  char* b = p.data();
  put16(b, srcPort);
  put16(b + 2, dstPort);
  put32(b + 4, vtag);
  char* hb = b + kCommonHeader;
  hb[0] = char(kHeartbeat);
  put16(hb + 2, uint16_t(kHeartbeatChunkLen));
  put16(hb + 4, kHeartbeatInfo);
  put16(hb + 6, uint16_t(4 + kInfoLen));
  std::memcpy(hb + 8, kMark, sizeof kMark);
  put32(hb + 8 + sizeof kMark, nonce);
  put32(hb + 12 + sizeof kMark, uint32_t(size));
  char* pad = hb + kHeartbeatChunkLen;
  pad[0] = char(kPad);
  put16(pad + 2, uint16_t(size - kCommonHeader - kHeartbeatChunkLen));
  // Must stay last, since the checksum covers every byte written above.
  storeChecksum(p);
  return p;
}

std::optional<ProbeAnswer> takeProbeAnswer(std::string& packet) {
  const size_t n = packet.size();
  if (n < kCommonHeader + kChunkHeader) return std::nullopt;
  size_t at = kCommonHeader;
  while (at + kChunkHeader <= n) {
    const char* c = packet.data() + at;
    const size_t len = get16(c + 2);
    if (len < kChunkHeader || len > n - at) return std::nullopt;  // malformed: leave it to the stack
    // The last chunk may arrive without its padding, so the step is capped at the packet's end.
    const size_t padded = std::min((len + 3) & ~size_t{3}, n - at);
    if (uint8_t(c[0]) == kHeartbeatAck && len == kHeartbeatChunkLen && get16(c + 4) == kHeartbeatInfo &&
        get16(c + 6) == 4 + kInfoLen && std::memcmp(c + 8, kMark, sizeof kMark) == 0) {
      // Checked before the chunk is removed: the fresh checksum stored below would otherwise hide
      // damage in the remaining chunks.
      if (!checksumValid(packet)) return std::nullopt;
      // Read before the erase, because c points into the packet's own buffer.
      ProbeAnswer a{get32(c + 8 + sizeof kMark), get32(c + 12 + sizeof kMark)};
      packet.erase(at, padded);
      if (packet.size() <= kCommonHeader) {
        packet.clear();
      } else {
        storeChecksum(packet);
      }
      return a;
    }
    at += padded;
  }
  return std::nullopt;
}

}  // namespace ambrel::rtc::sctp
