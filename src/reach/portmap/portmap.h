// Router port mapping: asks the default gateway to forward one UDP port to
// this machine, by PCP (falling back to NAT-PMP) and UPnP IGD at once, and
// returns the first mapping granted or why none could be had.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "reach/portmap/exchange.h"
#include "reach/portmap/mapping.h"
#include "reach/portmap/pcp.h"
#include "reach/portmap/upnp.h"

namespace ambrel::portmap {

// What Map reaches the system through; tests replace parts of it.
struct MapDeps {
  std::function<Result<std::string>()> gateway;                         // defaultGateway
  std::function<Result<std::string>(std::string_view)> localAddress;    // localAddressToward
  LinkFactory dial;                                                     // dialGateway
  IgdDiscoverFn discover;                                               // discoverIgd
  std::function<Status(pcp::Nonce&)> nonce;                             // random bytes
  ExchangeSchedule schedule;

  static MapDeps system();
};

Result<Mapping> Map(const ContextPtr& ctx, uint16_t internalPort, const Logger& log);
Result<Mapping> Map(const ContextPtr& ctx, uint16_t internalPort, const Logger& log, const MapDeps& deps);

// Attempt (a): PCP MAP, and NAT-PMP when the gateway does not speak PCP or
// does not answer it.
Result<Mapping> pcpOrNatpmp(const ContextPtr& ctx, const std::string& gateway, const std::string& local,
                            uint16_t port, const MapDeps& deps);
// Attempt (b): discovery, then the UPnP add.
Result<Mapping> upnpMap(const ContextPtr& ctx, const std::string& gateway, uint16_t port, const Logger& log,
                        const MapDeps& deps);

}  // namespace ambrel::portmap
