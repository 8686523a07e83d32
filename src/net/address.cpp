/*
 * Splits and joins "host:port" text and classifies IP literals, working on the text alone with no
 * name lookup. An IPv6 host carries brackets only in the joined form; splitting removes them, and
 * the other functions expect the bare host.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <cstring>

namespace ambrel {

namespace {
Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why), ErrorKind::Invalid);
}
}  // namespace

// The last colon separates the port. "[::1]:80" gives "::1" and "80", while "::1:80" is refused
// because its host has colons without brackets. The port is not checked: "host:" gives an empty
// one.
Result<HostPort> splitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(addrError(hp, "missing port in address"));
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return fail(addrError(hp, "missing port in address"));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(addrError(hp, "too many colons in address"));
      return fail(addrError(hp, "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    // The bracket checks below start after the brackets already matched, so only stray ones are
    // refused.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(addrError(hp, "too many colons in address"));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail(addrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return fail(addrError(hp, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool isIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace ambrel
