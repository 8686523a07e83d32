/*
 * Turns channel-open and acknowledgement messages into bytes and back, with multi-byte integers
 * high byte first. Writing appends the fields in order through put16 and put32, while parsing
 * reads them at fixed offsets through get16 and get32, so both sides must change together. The get
 * helpers check no bounds; parseOpen compares the message size with the header before it uses
 * them.
 */
#include "rtc/sctp/dcep.h"

#include <algorithm>

namespace ambrel::rtc::dcep {

namespace {

constexpr size_t kOpenHeaderSize = 12;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

uint16_t get16(std::string_view b, size_t at) {
  // A char may be signed, so each byte goes through uint8_t first; otherwise 0xff would widen to
  // -1 and its set bits would spoil the high byte. Bytes 0x01 0x02 give 0x0102, which is 258.
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

uint32_t get32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

bool knownChannelType(uint8_t t) {
  switch (t) {
    case kReliable:
    case kPartialReliableRexmit:
    case kPartialReliableTimed:
    case kReliableUnordered:
    case kPartialReliableRexmitUnordered:
    case kPartialReliableTimedUnordered:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<uint8_t> messageType(std::string_view msg) {
  if (msg.empty()) return fail("empty DCEP message", ErrorKind::Invalid);
  return static_cast<uint8_t>(msg[0]);
}

std::string encodeOpen(const OpenMessage& m) {
  // Label and protocol lengths are 16-bit on the wire; longer texts are cut.
  const size_t labelLen = std::min<size_t>(m.label.size(), 0xffff);
  const size_t protocolLen = std::min<size_t>(m.protocol.size(), 0xffff);
  std::string out;
  out.reserve(kOpenHeaderSize + labelLen + protocolLen);
  out.push_back(static_cast<char>(kDataChannelOpen));
  // Written as it stands; a value outside knownChannelType would be refused by parseOpen.
  out.push_back(static_cast<char>(m.channelType));
  put16(out, m.priority);
  put32(out, m.reliabilityParameter);
  put16(out, static_cast<uint16_t>(labelLen));
  put16(out, static_cast<uint16_t>(protocolLen));
  out.append(m.label, 0, labelLen);
  out.append(m.protocol, 0, protocolLen);
  return out;
}

Result<OpenMessage> parseOpen(std::string_view msg) {
  if (msg.size() < kOpenHeaderSize) {
    return fail("DATA_CHANNEL_OPEN of " + std::to_string(msg.size()) + " bytes is shorter than its header",
                ErrorKind::Invalid);
  }
  if (static_cast<uint8_t>(msg[0]) != kDataChannelOpen) {
    return fail("not a DATA_CHANNEL_OPEN message", ErrorKind::Invalid);
  }
  OpenMessage m;
  m.channelType = static_cast<uint8_t>(msg[1]);
  if (!knownChannelType(m.channelType)) {
    return fail("DATA_CHANNEL_OPEN with unknown channel type " + std::to_string(m.channelType),
                ErrorKind::Invalid);
  }
  m.priority = get16(msg, 2);
  m.reliabilityParameter = get32(msg, 4);
  const size_t labelLen = get16(msg, 8);
  const size_t protocolLen = get16(msg, 10);
  // Both lengths come from the message itself. As size_t the sum cannot wrap: it is at most 12 +
  // 65535 + 65535 = 131082. A 5-byte label with a 3-byte protocol needs 20 bytes. The check also
  // keeps both substr starts inside the message, past whose end substr would throw.
  if (kOpenHeaderSize + labelLen + protocolLen > msg.size()) {
    return fail("DATA_CHANNEL_OPEN label and protocol run past the end of the message", ErrorKind::Invalid);
  }
  m.label.assign(msg.substr(kOpenHeaderSize, labelLen));
  m.protocol.assign(msg.substr(kOpenHeaderSize + labelLen, protocolLen));
  return m;
}

std::string encodeAck() { return std::string(1, static_cast<char>(kDataChannelAck)); }

bool isAck(std::string_view msg) { return msg.size() >= 1 && static_cast<uint8_t>(msg[0]) == kDataChannelAck; }

}  // namespace ambrel::rtc::dcep
