// STUN messages (RFC 5389/8489) as used by ICE: Binding requests, responses
// and indications with the ICE attributes, MESSAGE-INTEGRITY (HMAC-SHA1 with a
// short-term key) and FINGERPRINT. Pure byte-in, byte-out code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/ice/socket_address.h"

namespace ambrel::rtc::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;

// Message types (method Binding with its four classes).
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;

// Attribute types.
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;

constexpr uint32_t kFingerprintXor = 0x5354554e;

enum class MessageClass { Request, Indication, Success, Error };

using TransactionId = std::array<uint8_t, 12>;

TransactionId newTransactionId();
std::string transactionKey(const TransactionId& id);

// Cheap check that a datagram is a STUN message: first two bits zero, at least
// a header, the magic cookie in place. Says nothing about its validity.
bool looksLikeStun(std::string_view data);

MessageClass classOf(uint16_t type);
uint16_t methodOf(uint16_t type);

struct Attribute {
  uint16_t type = 0;
  uint32_t offset = 0;  // of the value within the message
  uint16_t length = 0;
};

// A parsed message. It keeps its own copy of the bytes; the views it hands out
// point into that copy.
class Message {
 public:
  uint16_t type() const { return type_; }
  MessageClass messageClass() const { return classOf(type_); }
  uint16_t method() const { return methodOf(type_); }
  const TransactionId& transactionId() const { return tid_; }
  const std::string& raw() const { return raw_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }

  bool has(uint16_t attrType) const { return find(attrType).has_value(); }
  // The first attribute of this type (attributes after MESSAGE-INTEGRITY other
  // than FINGERPRINT are not recorded).
  std::optional<std::string_view> find(uint16_t attrType) const;

  std::optional<std::string_view> username() const { return find(kUsername); }
  std::optional<uint32_t> priority() const;
  std::optional<uint64_t> iceControlling() const;
  std::optional<uint64_t> iceControlled() const;
  bool useCandidate() const { return has(kUseCandidate); }
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS from old servers.
  std::optional<SocketAddress> mappedAddress() const;
  // ERROR-CODE as a number (300 to 699) with its reason phrase.
  std::optional<std::pair<int, std::string>> errorCode() const;

  bool hasIntegrity() const { return integrityOffset_ != 0; }
  bool hasFingerprint() const { return fingerprintChecked_; }
  // Checks MESSAGE-INTEGRITY against the key (for ICE: the password). False
  // when the attribute is missing or wrong.
  bool checkIntegrity(std::string_view key) const;

 private:
  friend Result<Message> parse(std::string_view data);
  uint16_t type_ = 0;
  TransactionId tid_{};
  std::string raw_;
  std::vector<Attribute> attrs_;
  size_t integrityOffset_ = 0;  // offset of the MESSAGE-INTEGRITY header, 0 = none
  bool fingerprintChecked_ = false;
};

// Parses and validates a whole datagram: header, lengths, attribute bounds,
// FINGERPRINT (checked when present, and it must be last). Never reads out of
// bounds; errors for anything malformed.
Result<Message> parse(std::string_view data);

// Builds a message attribute by attribute.
class Builder {
 public:
  Builder(uint16_t type, const TransactionId& id);

  Builder& add(uint16_t attrType, std::string_view value);
  Builder& addU32(uint16_t attrType, uint32_t value);
  Builder& addU64(uint16_t attrType, uint64_t value);
  Builder& addXorMappedAddress(const SocketAddress& addr);
  Builder& addErrorCode(int code, std::string_view reason);
  Builder& addFlag(uint16_t attrType) { return add(attrType, {}); }

  // The finished message: MESSAGE-INTEGRITY when a key is given, then
  // FINGERPRINT when asked for.
  std::string finish(std::string_view integrityKey = {}, bool fingerprint = true);

 private:
  void setLength(size_t bodyLength);
  std::string buf_;
  TransactionId tid_;
};

}  // namespace ambrel::rtc::stun
