// SCTP packets of our own: the padded HEARTBEAT that tries a larger packet
// size on the path (packetization-layer path MTU discovery, RFC 8899 with
// RFC 4820 PAD chunks), and finding its answer among incoming packets; and a
// look at which packets carry data. usrsctp produces every other packet;
// these sit beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::rtc::sctp {

// CRC-32C (Castagnoli), as SCTP checksums its packets (RFC 9260 appendix A).
uint32_t crc32c(const void* data, size_t len);

// True when the packet's checksum field matches its contents.
bool checksumValid(std::string_view packet);

// The verification tag of a packet (0 for one shorter than a common header).
uint32_t verificationTag(std::string_view packet);

// A probe of exactly `size` bytes (rounded down to a multiple of 4, at least
// kMinProbeSize): a HEARTBEAT whose information names the size and a nonce,
// and a PAD chunk filling the rest. The remote answers it with a
// HEARTBEAT-ACK only if the whole packet arrived.
inline constexpr size_t kMinProbeSize = 64;
std::string buildProbe(uint16_t srcPort, uint16_t dstPort, uint32_t vtag, uint32_t nonce, size_t size);

struct ProbeAnswer {
  uint32_t nonce;
  uint32_t size;
};

// Cheap test before takeProbeAnswer: does any chunk look like a
// HEARTBEAT-ACK?
bool hasHeartbeatAck(std::string_view packet);

// The highest TSN of the packet's DATA or I-DATA chunks; none without data.
std::optional<uint32_t> highestTsn(std::string_view packet);
// The cumulative TSN acknowledged by the packet's SACK (or NR-SACK), if any.
std::optional<uint32_t> cumulativeAck(std::string_view packet);
// a comes after b in TSN order (serial number arithmetic, RFC 1982).
inline bool tsnAfter(uint32_t a, uint32_t b) { return a != b && uint32_t(a - b) < 0x80000000u; }

// Looks for the answer to one of our probes in an incoming packet. When the
// packet carries one (and its checksum holds), the answer's chunk is taken
// out of it so the stack never sees a heartbeat answer it did not ask for:
// `packet` is left empty if nothing else was in it, or holds the other
// chunks under a fresh checksum. Anything malformed is left as it is.
std::optional<ProbeAnswer> takeProbeAnswer(std::string& packet);

}  // namespace ambrel::rtc::sctp
