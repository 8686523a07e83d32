// Data Channel Establishment Protocol (RFC 8832) messages and the SCTP
// payload protocol identifiers of WebRTC data channels (RFC 8831).
// Pure byte codecs: no state, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::rtc::dcep {

// SCTP payload protocol identifiers.
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,  // deprecated, still accepted on receipt
  kPpidBinary = 53,
  kPpidStringPartial = 54,  // deprecated, still accepted on receipt
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum MessageType : uint8_t {
  kDataChannelAck = 0x02,
  kDataChannelOpen = 0x03,
};

enum ChannelType : uint8_t {
  kReliable = 0x00,
  kPartialReliableRexmit = 0x01,
  kPartialReliableTimed = 0x02,
  kReliableUnordered = 0x80,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimedUnordered = 0x82,
};

struct OpenMessage {
  uint8_t channelType = kReliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;  // retransmissions or milliseconds, by channelType
  std::string label;
  std::string protocol;

  bool unordered() const { return (channelType & 0x80) != 0; }
  // 0 reliable, 1 limited retransmissions, 2 limited lifetime.
  uint8_t reliabilityKind() const { return channelType & 0x7f; }
};

// The type byte of a DCEP message, or an error for an empty one.
Result<uint8_t> messageType(std::string_view msg);

// DATA_CHANNEL_OPEN: 12-byte header, then label and protocol.
std::string encodeOpen(const OpenMessage& m);
// Rejects a short header, an unknown channel type, label and protocol lengths
// that run past the end, or a message of another type (ErrorKind::Invalid).
// Bytes after the protocol are ignored.
Result<OpenMessage> parseOpen(std::string_view msg);

// DATA_CHANNEL_ACK: the single type byte.
std::string encodeAck();
bool isAck(std::string_view msg);

}  // namespace ambrel::rtc::dcep
