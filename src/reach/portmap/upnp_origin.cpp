/*
 * Judges a URL supplied by a responder by comparing addresses as raw bytes, not as text.
 * rawAddress turns text into 4 or 16 bytes, lanRaw classifies them, and checkRouterURL cuts the
 * host out of the URL and requires its bytes to equal the responder's. Host names are refused,
 * because they do not convert to bytes and no lookup is made.
 */
#include "reach/portmap/upnp_origin.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace ambrel::portmap {

namespace {

// Raw bytes of an address in strict text form (dotted quad or IPv6, no zone);
// empty when it is neither.
std::string rawAddress(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address.
  if (text.empty() || text.size() > 45) return "";
  // inet_pton needs a terminating zero, which a view into the middle of a URL does not have.
  std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return "";
}

bool lanRaw(const std::string& raw) {
  // Plain char may be signed, and 192 would then read as -64 and match nothing below.
  auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() == 4) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b(0) == 10 || (b(0) == 172 && (b(1) & 0xf0) == 16) || (b(0) == 192 && b(1) == 168) ||
           (b(0) == 169 && b(1) == 254);
  }
  if (raw.size() == 16) return (b(0) & 0xfe) == 0xfc || (b(0) == 0xfe && (b(1) & 0xc0) == 0x80);
  // The empty result of rawAddress ends here, so text that is no address is not a LAN address.
  return false;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isLanAddress(std::string_view ip) { return lanRaw(rawAddress(ip)); }

Status checkRouterURL(std::string_view url, std::string_view responder) {
  std::string who = rawAddress(responder);
  if (!lanRaw(who)) return fail("the answer came from " + std::string(responder) + ", not a local network address", ErrorKind::Invalid);
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
  }
  constexpr std::string_view scheme = "http://";
  if (url.size() > 2048 || url.substr(0, scheme.size()) != scheme)
    return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
      port = after.substr(1);
      if (port.empty()) return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
  }
  // Digits and length are tested before std::stoul runs, so it cannot throw; five digits reach at
  // most 99999. An empty port here means that none was given.
  if (!port.empty() && (!allDigits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
                        std::stoul(std::string(port)) > 65535))
    return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
  std::string raw = rawAddress(host);
  if (raw.empty()) return fail("unusable UPnP address " + quote(url), ErrorKind::Invalid);
  if (raw != who)
    return fail("UPnP address " + quote(url) + " is not on the host that answered (" + std::string(responder) + ")",
                ErrorKind::Invalid);
  return ok();
}

}  // namespace ambrel::portmap
