/*
 * Holds an address of either family as 16 bytes in network order, IPv4 in its IPv6-mapped form
 * (::ffff:a.b.c.d), plus a port in host order. The same peer therefore compares equal whether an
 * IPv4 or a dual-stack IPv6 socket reported it. The parse and from functions build addresses and
 * mark them valid only on success; the others classify or print the bytes, and toSockaddr() turns
 * them back into what a socket takes.
 */
#include "rtc/ice/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace ambrel::rtc {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, uint16_t port) {
  if (ip.empty() || ip.size() > 64) return std::nullopt;
  std::string s(ip);
  SocketAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(a.addr_.data(), kMappedPrefix, 12);
    std::memcpy(a.addr_.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.addr_.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  a.port_ = port;
  a.valid_ = true;
  return a;
}

std::optional<SocketAddress> SocketAddress::parseHostPort(std::string_view text) {
  std::string_view host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon means IPv6 without brackets, where "::1:80" could be an address with or
    // without a port, so it is refused.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return parse(host, uint16_t(port));
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress a;
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the cast, so a truncated structure is refused rather than read
  // past its end.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.addr_.data(), kMappedPrefix, 12);
    std::memcpy(a.addr_.data() + 12, &in->sin_addr, 4);
    a.port_ = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.addr_.data(), &in6->sin6_addr, 16);
    a.port_ = ntohs(in6->sin6_port);
  } else {
    return std::nullopt;
  }
  a.valid_ = true;
  return a;
}

// The length alone tells the family: 4 bytes are IPv4, 16 are IPv6.
std::optional<SocketAddress> SocketAddress::fromBytes(std::string_view addr, uint16_t port) {
  SocketAddress a;
  if (addr.size() == 4) {
    std::memcpy(a.addr_.data(), kMappedPrefix, 12);
    std::memcpy(a.addr_.data() + 12, addr.data(), 4);
  } else if (addr.size() == 16) {
    std::memcpy(a.addr_.data(), addr.data(), 16);
  } else {
    return std::nullopt;
  }
  a.port_ = port;
  a.valid_ = true;
  return a;
}

bool SocketAddress::isV4() const { return std::memcmp(addr_.data(), kMappedPrefix, 12) == 0; }

std::string SocketAddress::ip() const {
  if (!valid_) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4()) {
    inet_ntop(AF_INET, addr_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, addr_.data(), buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddress::toString() const {
  if (!valid_) return {};
  if (isV4()) return ip() + ":" + std::to_string(port_);
  // The brackets keep the port apart from the address's own colons and let parseHostPort() read
  // the text back.
  return "[" + ip() + "]:" + std::to_string(port_);
}

std::string SocketAddress::addressBytes() const {
  if (isV4()) return std::string(reinterpret_cast<const char*>(addr_.data()) + 12, 4);
  return std::string(reinterpret_cast<const char*>(addr_.data()), 16);
}

// Eighteen raw bytes, which may include NULs: the address, then the port with its high byte first
// (3478 gives 0x0d, 0x96). Meant for comparing and looking up, not for printing.
std::string SocketAddress::key() const {
  std::string k(reinterpret_cast<const char*>(addr_.data()), 16);
  k.push_back(char(port_ >> 8));
  k.push_back(char(port_ & 0xff));
  return k;
}

bool SocketAddress::isLoopback() const {
  if (isV4()) return addr_[12] == 127;
  static constexpr uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(addr_.data(), loop, 16) == 0;
}

bool SocketAddress::isLinkLocal() const {
  if (isV4()) return addr_[12] == 169 && addr_[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and fec0
  // does not.
  return addr_[0] == 0xfe && (addr_[1] & 0xc0) == 0x80;
}

bool SocketAddress::isUnspecified() const {
  if (isV4()) return addr_[12] == 0 && addr_[13] == 0 && addr_[14] == 0 && addr_[15] == 0;
  for (uint8_t b : addr_) {
    if (b != 0) return false;
  }
  return true;
}

// The family is the socket's, not the address's. An IPv6 socket takes both kinds, IPv4 going out
// in mapped form; an IPv4 socket cannot reach a true IPv6 address, so that returns false and
// leaves len unset.
bool SocketAddress::toSockaddr(int family, sockaddr_storage& out, socklen_t& len) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    std::memcpy(&in6->sin6_addr, addr_.data(), 16);
    len = sizeof(sockaddr_in6);
    return true;
  }
  if (!isV4()) return false;
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port_);
  std::memcpy(&in->sin_addr, addr_.data() + 12, 4);
  len = sizeof(sockaddr_in);
  return true;
}

bool SocketAddress::operator==(const SocketAddress& o) const {
  return valid_ == o.valid_ && port_ == o.port_ && addr_ == o.addr_;
}

}  // namespace ambrel::rtc
