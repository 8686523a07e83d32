// The UPnP IGD client on libminiupnpc: SSDP discovery of one router service
// kind after another, and the four actions on the service found.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reach/portmap/upnp.h"

namespace ambrel::portmap {

// The service kinds in the order they are searched.
inline constexpr const char* kUpnpServiceKinds[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// Discovery with libminiupnpc; waits at most 2 s per kind (less near the
// context's deadline). No service: "no UPnP gateway found".
Result<std::shared_ptr<IgdClient>> discoverIgd(const ContextPtr& ctx);

// The client for the service of `kind` in a device description fetched
// from `descURL`; an error when the description holds no usable service of
// that kind.
Result<std::shared_ptr<IgdClient>> igdFromDescription(std::string_view description, const std::string& descURL,
                                                      const std::string& kind);

}  // namespace ambrel::portmap
