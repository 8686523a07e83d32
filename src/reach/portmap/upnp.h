// UPnP IGD port mapping: what the module needs of a gateway client bound to
// one discovered router service, and the add / stale-entry clean-up / add
// again sequence on top of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "reach/portmap/mapping.h"

namespace ambrel::portmap {

inline constexpr const char* kUpnpDescription = "Ambrel Node";
inline constexpr uint32_t kUpnpLease = 7200;

struct PortMappingEntry {
  std::string remoteHost;
  uint16_t externalPort = 0;
  std::string protocol;
  uint16_t internalPort = 0;
  std::string internalClient;
  bool enabled = false;
  std::string description;
  uint32_t leaseDuration = 0;
};

// The four standard actions. Errors carry the router's UPnP error code in
// their text ("725 OnlyPermanentLeasesSupported").
class IgdClient {
 public:
  virtual ~IgdClient() = default;
  virtual Status AddPortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                                   const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
                                   bool enabled, const std::string& description, uint32_t leaseSeconds) = 0;
  virtual Status DeletePortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                                      const std::string& protocol) = 0;
  virtual Result<std::string> GetExternalIPAddressCtx(const ContextPtr& ctx) = 0;
  virtual Result<PortMappingEntry> GetGenericPortMappingEntryCtx(const ContextPtr& ctx, uint16_t index) = 0;
};

// Finds the router service: WANIPConnection:2, then :1, then
// WANPPPConnection:1; the first kind with any service wins. Null (no error)
// when nothing answered.
using IgdDiscoverFn = std::function<Result<std::shared_ptr<IgdClient>>(const ContextPtr&)>;

// Adds the mapping of `port` for `localIP` through the client, cleaning up
// this node's stale entries when the router refuses, and asks the external
// address. The mapping's renew runs the same steps again; delete removes it.
Result<Mapping> upnpMapWith(const ContextPtr& ctx, std::shared_ptr<IgdClient> igd, const std::string& localIP,
                            uint16_t port, const Logger& log);

}  // namespace ambrel::portmap
