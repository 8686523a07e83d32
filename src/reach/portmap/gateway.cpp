/*
 * Finds the default gateway from the kernel's routing tables and the local address used to reach
 * it. The table text is parsed apart from the reading of it, so the choice of route depends only
 * on the two strings given. Addresses are passed on as raw network-order bytes, 4 or 16 long, and
 * an empty string inside the parsers means no route was found. Malformed lines are skipped without
 * failing the whole table.
 */
#include "reach/portmap/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/strings.h"
#include "reach/portmap/mapping.h"

namespace ambrel::portmap {

namespace {

constexpr unsigned kRtfUp = 0x1;
constexpr unsigned kRtfGateway = 0x2;

// At most 16 digits, so the value fits 64 bits without overflow. "0003" gives 3, which has both
// the up and the gateway flag set.
bool parseHex(std::string_view s, unsigned long long& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    out = out << 4 | unsigned(v);
  }
  return true;
}

// Two digits make one byte, in text order: "fe80" becomes the bytes fe 80. An odd number of digits
// is refused.
bool hexBytes(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long long v;
    if (!parseHex(s.substr(i, 2), v)) return false;
    out.push_back(char(v));
  }
  return true;
}

// A file that cannot be opened reads as empty, which defaultGateway() takes as unreadable.
std::string readProc(const char* path) {
  std::ifstream f(path);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs of blanks count as one separator. The views point into the line, so the table text must
// outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
// addresses as the host-order hex of the network-order bytes.
std::string ipv4Gateway(std::string_view table) {
  std::string best;
  unsigned long long bestMetric = std::numeric_limits<unsigned long long>::max();
  bool header = true;
  for (auto line : split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = fields(line);
    // Eight fields reach as far as the mask, the last column used.
    if (f.size() < 8) continue;
    unsigned long long dest, gw, flags, metric, mask;
    if (!parseHex(f[1], dest) || !parseHex(f[2], gw) || !parseHex(f[3], flags) || !parseHex(f[7], mask)) continue;
    long long m;
    // The metric is decimal here, unlike the hexadecimal columns around it and unlike the metric
    // in the IPv6 table.
    if (!parseInt64(f[6], m) || m < 0) continue;
    metric = static_cast<unsigned long long>(m);
    // A default route has zero destination and mask; it must also be up and lead through a gateway
    // with an address.
    if (dest != 0 || mask != 0 || !(flags & kRtfUp) || !(flags & kRtfGateway) || gw == 0) continue;
    if (f[2].size() != 8) continue;
    uint32_t v = static_cast<uint32_t>(gw);  // network-order bytes read as a little-endian number
    // Copying the number back to memory restores network order: on a little-endian machine
    // "01020304" becomes the bytes 04 03 02 01.
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &v, 4);
    // Strictly less, so among routes of equal metric the first listed wins.
    if (metric < bestMetric) {
      bestMetric = metric;
      best = bytes;
    }
  }
  return best;
}

// dest plen src plen nexthop metric refcnt use flags iface; 32 hex digits each.
std::string ipv6Gateway(std::string_view table) {
  std::string best;
  unsigned long long bestMetric = std::numeric_limits<unsigned long long>::max();
  for (auto line : split(table, "\n")) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    std::string dest, next;
    unsigned long long plen, metric, flags;
    // These addresses are written byte by byte in network order, so they need no swapping as in
    // the IPv4 table.
    if (!hexBytes(f[0], dest) || dest.size() != 16 || !parseHex(f[1], plen) || !hexBytes(f[4], next) ||
        next.size() != 16 || !parseHex(f[5], metric) || !parseHex(f[8], flags))
      continue;
    // Prefix length 0 with an all-zero destination is the default route; an all-zero next hop
    // names no gateway.
    if (plen != 0 || dest != std::string(16, '\0') || next == std::string(16, '\0')) continue;
    if (!(flags & kRtfUp) || !(flags & kRtfGateway)) continue;
    if (f[9] == "lo") continue;
    if (metric < bestMetric) {
      bestMetric = metric;
      best = next;
    }
  }
  // An IPv4-mapped gateway counts as IPv4.
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // The 12-byte prefix is cut off and the last 4 bytes remain, so callers that go by length treat
  // the result as IPv4.
  if (best.size() == 16 && std::memcmp(best.data(), kMapped, 12) == 0) return best.substr(12);
  return best;
}

}  // namespace

// IPv4 wins whenever it has a default route; metrics are not compared between the two tables.
Result<std::string> gatewayFromRouteTables(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  if (auto v4 = ipv4Gateway(ipv4Routes); !v4.empty()) return v4;
  if (auto v6 = ipv6Gateway(ipv6Routes); !v6.empty()) return v6;
  return fail("no default gateway: no default route in the routing table", ErrorKind::NotFound);
}

Result<std::string> defaultGateway() {
  std::string v4 = readProc("/proc/net/route");
  std::string v6 = readProc("/proc/net/ipv6_route");
  // One readable table is enough, so a host without IPv6 still gets its IPv4 gateway.
  if (v4.empty() && v6.empty()) return fail("no default gateway: cannot read the routing table", ErrorKind::NotFound);
  return gatewayFromRouteTables(v4, v6);
}

// Lets the kernel choose: connecting a UDP socket sends no packet but makes it pick a route and
// source address, which getsockname then reads.
Result<std::string> localAddressToward(std::string_view gateway) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (gateway.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(kGatewayPort);
    std::memcpy(&sa->sin_addr, gateway.data(), 4);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (gateway.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(kGatewayPort);
    std::memcpy(&sa->sin6_addr, gateway.data(), 16);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail("unusable gateway address ?" + hexEncode(gateway), ErrorKind::Invalid);
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, "socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "dial udp " + ipText(gateway)));
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof(local);
  int r = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  // Meaningful only when r is not 0; taken before close for the same reason as above.
  int e = errno;
  ::close(fd);
  if (r != 0) return fail(errnoError(e, "getsockname"));
  if (local.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&local);
    return std::string(reinterpret_cast<const char*>(&sa->sin_addr), 4);
  }
  if (local.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&local);
    std::string b(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
    static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
    // An IPv4-mapped address is reduced to its 4 bytes, matching the form gatewayFromRouteTables()
    // gives.
    if (std::memcmp(b.data(), kMapped, 12) == 0) return b.substr(12);
    return b;
  }
  return fail("unusable local address", ErrorKind::Invalid);
}

}  // namespace ambrel::portmap
