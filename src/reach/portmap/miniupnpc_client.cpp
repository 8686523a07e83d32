#include "reach/portmap/miniupnpc_client.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::portmap {

namespace {

constexpr size_t kMaxDescription = 64 * 1024;

Error upnpError(int code) {
  const char* text = strupnperror(code);
  return Error(text ? fmt::format("{} {}", code, text) : fmt::format("UPnP error {}", code));
}

class MiniupnpcIgd : public IgdClient {
 public:
  MiniupnpcIgd(std::string controlURL, std::string serviceType)
      : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)) {}

  Status AddPortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                           const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
                           bool, const std::string& description, uint32_t leaseSeconds) override {
    if (ctx->done()) return fail(ctx->err());
    std::string ext = std::to_string(externalPort), in = std::to_string(internalPort),
                lease = std::to_string(leaseSeconds);
    int r = UPNP_AddPortMapping(controlURL_.c_str(), serviceType_.c_str(), ext.c_str(), in.c_str(),
                                internalClient.c_str(), description.c_str(), protocol.c_str(),
                                remoteHost.empty() ? nullptr : remoteHost.c_str(), lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError(r));
    return ok();
  }

  Status DeletePortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                              const std::string& protocol) override {
    if (ctx->done()) return fail(ctx->err());
    std::string ext = std::to_string(externalPort);
    int r = UPNP_DeletePortMapping(controlURL_.c_str(), serviceType_.c_str(), ext.c_str(), protocol.c_str(),
                                   remoteHost.empty() ? nullptr : remoteHost.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError(r));
    return ok();
  }

  Result<std::string> GetExternalIPAddressCtx(const ContextPtr& ctx) override {
    if (ctx->done()) return fail(ctx->err());
    char ip[64] = {0};
    int r = UPNP_GetExternalIPAddress(controlURL_.c_str(), serviceType_.c_str(), ip);
    if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError(r));
    return std::string(ip, strnlen(ip, sizeof ip));
  }

  Result<PortMappingEntry> GetGenericPortMappingEntryCtx(const ContextPtr& ctx, uint16_t index) override {
    if (ctx->done()) return fail(ctx->err());
    std::string idx = std::to_string(index);
    // Room beyond what the library documents, each buffer zeroed.
    char extPort[16] = {0}, intClient[64] = {0}, intPort[16] = {0}, proto[16] = {0}, desc[96] = {0},
         enabled[16] = {0}, rHost[80] = {0}, duration[32] = {0};
    int r = UPNP_GetGenericPortMappingEntry(controlURL_.c_str(), serviceType_.c_str(), idx.c_str(), extPort, intClient,
                                            intPort, proto, desc, enabled, rHost, duration);
    if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError(r));
    PortMappingEntry e;
    e.remoteHost = rHost;
    e.externalPort = uint16_t(std::strtoul(extPort, nullptr, 10));
    e.protocol = proto;
    e.internalPort = uint16_t(std::strtoul(intPort, nullptr, 10));
    e.internalClient = intClient;
    e.enabled = std::string(enabled) == "1";
    e.description = desc;
    e.leaseDuration = uint32_t(std::strtoul(duration, nullptr, 10));
    return e;
  }

 private:
  std::string controlURL_;
  std::string serviceType_;
};

}  // namespace

Result<std::shared_ptr<IgdClient>> igdFromDescription(std::string_view description, const std::string& descURL,
                                                      const std::string& kind) {
  if (description.empty() || description.size() > kMaxDescription)
    return fail("unusable UPnP device description", ErrorKind::Invalid);
  IGDdatas data;
  std::memset(&data, 0, sizeof data);
  parserootdesc(description.data(), int(description.size()), &data);
  // The service of this kind becomes `first`, which GetUPNPUrls resolves.
  if (std::strncmp(data.first.servicetype, kind.c_str(), sizeof data.first.servicetype) != 0) {
    if (std::strncmp(data.second.servicetype, kind.c_str(), sizeof data.second.servicetype) != 0)
      return fail("no " + kind + " service in the device description", ErrorKind::NotFound);
    std::memcpy(&data.first, &data.second, sizeof data.first);
  }
  if (data.first.controlurl[0] == '\0') return fail("the device description has no control URL", ErrorKind::Invalid);
  UPNPUrls urls;
  std::memset(&urls, 0, sizeof urls);
  GetUPNPUrls(&urls, &data, descURL.c_str(), 0);
  std::string control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  if (control.rfind("http://", 0) != 0) return fail("unusable UPnP control URL " + control, ErrorKind::Invalid);
  return std::shared_ptr<IgdClient>(std::make_shared<MiniupnpcIgd>(control, kind));
}

Result<std::shared_ptr<IgdClient>> discoverIgd(const ContextPtr& ctx) {
  for (const char* kind : kUpnpServiceKinds) {
    if (ctx->done()) return fail(ctx->err());
    int delay = 2000;
    if (auto left = ctx->remaining()) {
      delay = int(std::min<long long>(delay, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
      if (delay < 100) return fail(ctx->done() ? ctx->err() : Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
    }
    int err = 0;
    UPNPDev* devs = upnpDiscoverDevice(kind, delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    std::shared_ptr<IgdClient> found;
    for (UPNPDev* d = devs; d && !found; d = d->pNext) {
      if (!d->descURL || ctx->done()) continue;
      int size = 0, status = 0;
      char* xml = static_cast<char*>(miniwget(d->descURL, &size, d->scope_id, &status));
      if (!xml) continue;
      if (status == 200 && size > 0) {
        auto c = igdFromDescription(std::string_view(xml, size_t(size)), d->descURL, kind);
        if (c) found = *c;
      }
      std::free(xml);
    }
    freeUPNPDevlist(devs);
    if (found) return found;
  }
  if (ctx->done()) return fail(ctx->err());
  return fail("no UPnP gateway found", ErrorKind::NotFound);
}

}  // namespace ambrel::portmap
