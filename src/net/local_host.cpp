/*
 * Compares the Host header as plain text with the listening address itself, then with three
 * loopback names joined to that address's port.
 */
#include "net/local_host.h"

#include <string>

#include "net/address.h"

namespace ambrel {

bool localHostHeaderOK(std::string_view hostHeader, std::string_view listenAddr) {
  if (hostHeader.empty()) return false;
  if (hostHeader == listenAddr) return true;
  auto listen = splitHostPort(listenAddr);
  if (!listen || listen->port.empty()) return false;
  static constexpr std::string_view kNames[] = {"localhost", "127.0.0.1", "[::1]"};
  for (std::string_view name : kNames) {
    // The length test comes first, so the index at name.size() stays inside the header.
    if (hostHeader.size() == name.size() + 1 + listen->port.size() && hostHeader.substr(0, name.size()) == name &&
        hostHeader[name.size()] == ':' && hostHeader.substr(name.size() + 1) == listen->port)
      return true;
    if (listen->port == "80" && hostHeader == name) return true;
  }
  return false;
}

}  // namespace ambrel
