// A UDP port mapping granted by the home router, whichever protocol made it,
// with the operations to renew and remove it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ambrel::portmap {

struct Mapping;
using RenewFn = std::function<Result<Mapping>(const ContextPtr&)>;
using DeleteFn = std::function<Status(const ContextPtr&)>;

struct Mapping {
  std::string Protocol;    // "pcp", "nat-pmp" or "upnp"
  std::string ExternalIP;  // as the router reports it (IPv4-mapped IPv6 reduced to IPv4)
  uint16_t ExternalPort = 0;
  uint16_t InternalPort = 0;
  std::chrono::seconds Lifetime{0};
  RenewFn renew;  // set by the protocol that made it
  DeleteFn del;

  // Asks the router again; the new mapping may differ in address, port or lifetime.
  Result<Mapping> Renew(const ContextPtr& ctx) const;
  Status Delete(const ContextPtr& ctx) const;
  // "pcp 198.51.100.4:50000 for :50000 (2h0m0s)"
  std::string String() const;
};

// Text of a 4- or 16-byte address; IPv4-mapped IPv6 comes out as IPv4.
// Empty for any other length.
std::string ipText(std::string_view raw);
// The canonical text of an address text (IPv4-mapped reduced), or empty
// when it does not parse as an IP address.
std::string canonicalIP(std::string_view text);

}  // namespace ambrel::portmap
