// The UPnP IGD client: SSDP discovery of one router service kind after
// another, and the four actions on the service found. Every request goes to
// the host that answered the search, on its own local network address
// (upnp_origin.h), through an HTTP client that reads at most a bounded body
// and ends with the caller's context; libminiupnpc only parses the device
// description and the action replies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "reach/portmap/upnp.h"
#include "service/http_client.h"

namespace ambrel::portmap {

// The service kinds in the order they are searched.
inline constexpr const char* kUpnpServiceKinds[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// Limits on what the router sends: the device description, and one action's reply.
inline constexpr size_t kMaxDescription = 64 * 1024;
inline constexpr size_t kMaxActionReply = 16 * 1024;
// How long one request to the router may take.
inline constexpr std::chrono::seconds kUpnpRequestTimeout{5};

// One HTTP request to the router (tests replace it).
using UpnpHttp = std::function<Result<ClientResponse>(const ContextPtr&, const ClientRequest&)>;
UpnpHttp upnpHttp();

// Discovery: waits at most 2 s per kind (less near the context's deadline).
// No service: "no UPnP gateway found".
Result<std::shared_ptr<IgdClient>> discoverIgd(const ContextPtr& ctx);

// The device description at `descURL`, which must be on the responder's own
// LAN address; refused when it is larger than kMaxDescription.
Result<std::string> fetchDescription(const ContextPtr& ctx, const UpnpHttp& http, const std::string& descURL,
                                     const std::string& responder);

// The client for the service of `kind` in a device description fetched
// from `descURL` on `responder`; an error when the description holds no
// usable service of that kind or its control URL is not on the responder.
Result<std::shared_ptr<IgdClient>> igdFromDescription(std::string_view description, const std::string& descURL,
                                                      const std::string& kind, const std::string& responder,
                                                      UpnpHttp http = upnpHttp());

}  // namespace ambrel::portmap
