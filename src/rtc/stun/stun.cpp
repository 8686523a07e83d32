/*
 * Parses and builds STUN messages. parse checks a whole datagram and records its attributes as
 * offsets into the message's own copy, which find and the typed getters then decode. Builder works
 * the other way, appending attributes to a buffer until finish adds the two check attributes. Both
 * directions must agree on the header length used for the HMAC and the CRC, since it is part of
 * the bytes covered. parse verifies FINGERPRINT itself but only notes where MESSAGE-INTEGRITY is,
 * so a caller with the key has to call checkIntegrity.
 */
#include "rtc/stun/stun.h"

#include <zlib.h>

#include <cstring>

#include "base/crypto.h"

namespace ambrel::rtc::stun {

namespace {

// Does no bounds check: callers make sure at + 1 is inside d. The uint8_t casts keep bytes from
// 0x80 up from being sign-extended where char is signed.
uint16_t get16(std::string_view d, size_t at) {
  return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1]));
}
uint32_t get32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}
void put16(std::string& b, uint16_t v) {
  b.push_back(char(v >> 8));
  b.push_back(char(v & 0xff));
}
void put32(std::string& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v & 0xffff));
}
void set16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v & 0xff);
}

// XOR-MAPPED-ADDRESS: the address bytes XORed with the magic cookie and,
// for IPv6, the transaction ID after it (the same both ways).
void xorAddress(std::string& addr, const TransactionId& tid) {
  uint8_t mask[16];
  mask[0] = uint8_t(kMagicCookie >> 24);
  mask[1] = uint8_t(kMagicCookie >> 16);
  mask[2] = uint8_t(kMagicCookie >> 8);
  mask[3] = uint8_t(kMagicCookie);
  std::memcpy(mask + 4, tid.data(), 12);
  for (size_t i = 0; i < addr.size() && i < sizeof mask; i++) addr[i] = char(uint8_t(addr[i]) ^ mask[i]);
}

uint32_t crc32Of(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
  return uint32_t(c);
}

}  // namespace

TransactionId newTransactionId() {
  TransactionId id;
  randomBytes(id.data(), id.size());
  return id;
}

// The 12 raw bytes, which may include zeros, so the result must be used with its length and not as
// a C string.
std::string transactionKey(const TransactionId& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

bool looksLikeStun(std::string_view d) {
  // The size test comes first because the other two read bytes 0 and 4 to 7.
  return d.size() >= kHeaderSize && (uint8_t(d[0]) & 0xc0) == 0 && get32(d, 4) == kMagicCookie;
}

MessageClass classOf(uint16_t type) {
  // The class is split over bits 8 and 4 of the type. For 0x0101 the first term gives 2 and the
  // second 0, so Success; 0x0111 gives 3, Error.
  int c = ((type >> 7) & 0x2) | ((type >> 4) & 0x1);
  switch (c) {
    case 0: return MessageClass::Request;
    case 1: return MessageClass::Indication;
    case 2: return MessageClass::Success;
    default: return MessageClass::Error;
  }
}

uint16_t methodOf(uint16_t type) {
  // The method bits lie around the two class bits; the shifts close the gaps. All four Binding
  // types, such as 0x0111, give 1.
  return uint16_t((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
}

std::optional<std::string_view> Message::find(uint16_t attrType) const {
  for (const auto& a : attrs_) {
    // Building the view from an offset on each call keeps attrs_ valid when a Message is copied or
    // moved.
    if (a.type == attrType) return std::string_view(raw_).substr(a.offset, a.length);
  }
  return std::nullopt;
}

std::optional<uint32_t> Message::priority() const {
  auto v = find(kPriority);
  if (!v || v->size() != 4) return std::nullopt;
  return get32(*v, 0);
}

static std::optional<uint64_t> u64Attr(const Message& m, uint16_t t) {
  auto v = m.find(t);
  // A value of the wrong size is treated as a missing attribute.
  if (!v || v->size() != 8) return std::nullopt;
  return (uint64_t(get32(*v, 0)) << 32) | get32(*v, 4);
}

std::optional<uint64_t> Message::iceControlling() const { return u64Attr(*this, kIceControlling); }
std::optional<uint64_t> Message::iceControlled() const { return u64Attr(*this, kIceControlled); }

std::optional<SocketAddress> Message::mappedAddress() const {
  bool xored = true;
  auto v = find(kXorMappedAddress);
  if (!v) {
    v = find(kMappedAddress);
    xored = false;
  }
  // Four bytes come before the address: one that is not read here, the family, and the port in
  // two.
  if (!v || v->size() < 4) return std::nullopt;
  uint8_t family = uint8_t((*v)[1]);
  uint16_t port = get16(*v, 2);
  size_t alen = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (alen == 0 || v->size() != 4 + alen) return std::nullopt;
  std::string addr(v->substr(4, alen));
  if (xored) {
    // The port is XORed with the cookie's upper half, 0x2112: a port of 3478 (0x0D96) travels as
    // 0x2C84.
    port ^= uint16_t(kMagicCookie >> 16);
    xorAddress(addr, tid_);
  }
  return SocketAddress::fromBytes(addr, port);
}

std::optional<std::pair<int, std::string>> Message::errorCode() const {
  auto v = find(kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The hundreds digit and the rest are sent separately: 4 and 87 make 487.
  int cls = uint8_t((*v)[2]) & 0x7;
  int num = uint8_t((*v)[3]);
  if (cls < 3 || cls > 6 || num > 99) return std::nullopt;
  return std::make_pair(cls * 100 + num, std::string(v->substr(4)));
}

bool Message::checkIntegrity(std::string_view key) const {
  // Zero can stand for "none" because an attribute cannot start before the end of the 20-byte
  // header.
  if (integrityOffset_ == 0) return false;
  // The HMAC covers the message up to the attribute, with the header's length
  // counting up to the end of MESSAGE-INTEGRITY.
  std::string covered = raw_.substr(0, integrityOffset_);
  // 24 is the attribute's 4-byte header plus the 20-byte HMAC. At offset 60 the length becomes 64,
  // leaving out a FINGERPRINT that follows, which the sender had not yet counted.
  set16(covered, 2, uint16_t(integrityOffset_ + 24 - kHeaderSize));
  std::string mac = hmacSha1(key, covered);
  // parse has already required a length of 20, so the substring is complete. The constant-time
  // compare does not show through timing how many bytes matched.
  return constantTimeEqual(mac, std::string_view(raw_).substr(integrityOffset_ + 4, 20));
}

Result<Message> parse(std::string_view data) {
  if (data.size() < kHeaderSize) return fail("stun: message shorter than its header", ErrorKind::Invalid);
  if ((uint8_t(data[0]) & 0xc0) != 0) return fail("stun: not a STUN message", ErrorKind::Invalid);
  if (get32(data, 4) != kMagicCookie) return fail("stun: wrong magic cookie", ErrorKind::Invalid);
  size_t length = get16(data, 2);
  if (length % 4 != 0) return fail("stun: length not a multiple of 4", ErrorKind::Invalid);
  if (kHeaderSize + length != data.size()) return fail("stun: length does not match the datagram", ErrorKind::Invalid);

  Message m;
  m.type_ = get16(data, 0);
  std::memcpy(m.tid_.data(), data.data() + 8, 12);
  m.raw_.assign(data);

  size_t pos = kHeaderSize;
  bool afterIntegrity = false;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return fail("stun: truncated attribute header", ErrorKind::Invalid);
    uint16_t type = get16(data, pos);
    uint16_t len = get16(data, pos + 2);
    // The length field leaves out padding: a value of 5 bytes takes up 8.
    size_t padded = (size_t(len) + 3) & ~size_t(3);
    // The check above guarantees at least 4 bytes after pos, so this subtraction cannot wrap.
    if (data.size() - pos - 4 < padded) return fail("stun: attribute runs past the end", ErrorKind::Invalid);
    size_t valueAt = pos + 4;
    if (type == kFingerprint) {
      if (len != 4) return fail("stun: bad FINGERPRINT length", ErrorKind::Invalid);
      if (valueAt + 4 != data.size()) return fail("stun: FINGERPRINT is not the last attribute", ErrorKind::Invalid);
      // The CRC covers everything before this attribute, including a header length that already
      // counts it. It is not added to attrs_, so find does not return it; hasFingerprint tells
      // that it was there.
      uint32_t want = crc32Of(data.substr(0, pos)) ^ kFingerprintXor;
      if (get32(data, valueAt) != want) return fail("stun: FINGERPRINT mismatch", ErrorKind::Invalid);
      m.fingerprintChecked_ = true;
    } else if (type == kMessageIntegrity) {
      if (afterIntegrity) {
        // A second one is ignored like any attribute after the first.
      } else {
        if (len != 20) return fail("stun: bad MESSAGE-INTEGRITY length", ErrorKind::Invalid);
        m.integrityOffset_ = pos;
        afterIntegrity = true;
        m.attrs_.push_back({type, uint32_t(valueAt), len});
      }
    } else if (!afterIntegrity) {
      // Attributes after MESSAGE-INTEGRITY do not get here: the HMAC does not cover them, so find
      // must not return them.
      if (m.attrs_.size() >= 64) return fail("stun: too many attributes", ErrorKind::Invalid);
      m.attrs_.push_back({type, uint32_t(valueAt), len});
    }
    pos = valueAt + padded;
  }
  return m;
}

Builder::Builder(uint16_t type, const TransactionId& id) : tid_(id) {
  buf_.reserve(128);
  put16(buf_, type);
  // A placeholder for the length, which finish fills in.
  put16(buf_, 0);
  put32(buf_, kMagicCookie);
  buf_.append(reinterpret_cast<const char*>(id.data()), id.size());
}

Builder& Builder::add(uint16_t attrType, std::string_view value) {
  put16(buf_, attrType);
  // The length is written without padding. As the header is 20 bytes, aligning the whole buffer to
  // 4 also aligns the attribute: 3 bytes get one zero.
  put16(buf_, uint16_t(value.size()));
  buf_.append(value);
  while (buf_.size() % 4 != 0) buf_.push_back('\0');
  return *this;
}

Builder& Builder::addU32(uint16_t attrType, uint32_t value) {
  std::string v;
  put32(v, value);
  return add(attrType, v);
}

Builder& Builder::addU64(uint16_t attrType, uint64_t value) {
  std::string v;
  put32(v, uint32_t(value >> 32));
  put32(v, uint32_t(value));
  return add(attrType, v);
}

Builder& Builder::addXorMappedAddress(const SocketAddress& addr) {
  std::string a = addr.addressBytes();
  xorAddress(a, tid_);
  std::string v;
  v.push_back('\0');
  v.push_back(a.size() == 4 ? 1 : 2);
  put16(v, uint16_t(addr.port() ^ uint16_t(kMagicCookie >> 16)));
  v += a;
  return add(kXorMappedAddress, v);
}

Builder& Builder::addErrorCode(int code, std::string_view reason) {
  std::string v;
  // Two zero bytes, then the code in the split form errorCode reads: 487 becomes 4 and 87.
  put16(v, 0);
  v.push_back(char((code / 100) & 0x7));
  v.push_back(char(code % 100));
  v.append(reason);
  return add(kErrorCode, v);
}

void Builder::setLength(size_t bodyLength) { set16(buf_, 2, uint16_t(bodyLength)); }

std::string Builder::finish(std::string_view integrityKey, bool fingerprint) {
  if (!integrityKey.empty()) {
    // The length must count the 24 bytes of MESSAGE-INTEGRITY before they are appended, as
    // checkIntegrity rebuilds the same value for its HMAC.
    setLength(buf_.size() + 24 - kHeaderSize);
    std::string mac = hmacSha1(integrityKey, buf_);
    put16(buf_, kMessageIntegrity);
    put16(buf_, 20);
    buf_ += mac;
  }
  if (fingerprint) {
    // The same for the 8 bytes of FINGERPRINT. Its CRC also covers the HMAC just added, so the two
    // steps cannot be swapped.
    setLength(buf_.size() + 8 - kHeaderSize);
    uint32_t crc = crc32Of(buf_) ^ kFingerprintXor;
    put16(buf_, kFingerprint);
    put16(buf_, 4);
    put32(buf_, crc);
  }
  setLength(buf_.size() - kHeaderSize);
  // The buffer is moved out, so a Builder is good for one message.
  return std::move(buf_);
}

}  // namespace ambrel::rtc::stun
