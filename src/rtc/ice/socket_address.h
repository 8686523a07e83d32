// An IPv4 or IPv6 address with a UDP port, kept in the IPv6 form a dual-stack
// socket uses (IPv4 as ::ffff:a.b.c.d), so one type serves both families.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::rtc {

class SocketAddress {
 public:
  SocketAddress() = default;

  // From a numeric IPv4 or IPv6 text (no host names, no brackets).
  static std::optional<SocketAddress> parse(std::string_view ip, uint16_t port);
  // From "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddress> parseHostPort(std::string_view text);
  static std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, socklen_t len);
  // From 4 or 16 raw address bytes.
  static std::optional<SocketAddress> fromBytes(std::string_view addr, uint16_t port);

  bool valid() const { return valid_; }
  bool isV4() const;
  uint16_t port() const { return port_; }
  void setPort(uint16_t p) { port_ = p; }
  // Address text: dotted IPv4 for IPv4 (mapped or not), RFC 5952 IPv6 otherwise.
  std::string ip() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
  // Raw address: 4 bytes for IPv4, 16 for IPv6.
  std::string addressBytes() const;
  // Compact identity for maps: 16 address bytes and the port.
  std::string key() const;

  bool isLoopback() const;
  bool isLinkLocal() const;
  bool isUnspecified() const;

  // A sockaddr for a socket of the given family (AF_INET6 dual-stack, or AF_INET
  // for an IPv4-only socket; false when an IPv6 address can't go there).
  bool toSockaddr(int family, sockaddr_storage& out, socklen_t& len) const;

  bool operator==(const SocketAddress& o) const;
  bool operator!=(const SocketAddress& o) const { return !(*this == o); }

 private:
  std::array<uint8_t, 16> addr_{};
  uint16_t port_ = 0;
  bool valid_ = false;
};

}  // namespace ambrel::rtc
