/*
 * Asks a router to forward a UDP port to this node and packages the result as a Mapping that can
 * renew or remove itself. upnpMapWith tries addMapping first; when that fails, deleteStaleEntries
 * walks the router's table, and the add is repeated only if something was deleted. The external
 * address is asked for once an add has succeeded. The callbacks in the Mapping share ownership of
 * the gateway client, so it lives as long as they do.
 */
#include "reach/portmap/upnp.h"

#include <vector>

#include "base/strings.h"

namespace ambrel::portmap {

namespace {

// Bounds the table walk in case a router never reports the end of its table.
constexpr int kMaxEntries = 256;

// Step 3: the add, once more with a permanent lease when only those are allowed.
Status addMapping(const ContextPtr& ctx, IgdClient& igd, const std::string& localIP, uint16_t port) {
  auto st = igd.AddPortMappingCtx(ctx, "", port, "UDP", port, localIP, true, kUpnpDescription, kUpnpLease);
  if (!st && st.error().message().find("725") != std::string::npos) {
    // Lease 0 asks for a mapping that does not expire.
    st = igd.AddPortMappingCtx(ctx, "", port, "UDP", port, localIP, true, kUpnpDescription, 0);
  }
  return st;
}

// Step 4: this node's entries (its description and its local address), deleted.
int deleteStaleEntries(const ContextPtr& ctx, IgdClient& igd, const std::string& localIP) {
  struct Stale {
    std::string remoteHost;
    uint16_t externalPort;
    std::string protocol;
  };
  // Collected first and deleted after the walk, because entries are read by index: deleting entry
  // 3 on the way could move entry 4 into its place and have it skipped.
  std::vector<Stale> stale;
  for (int i = 0; i < kMaxEntries; i++) {
    if (ctx->done()) break;
    auto e = igd.GetGenericPortMappingEntryCtx(ctx, uint16_t(i));
    // An error is taken as the end of the table; what was found before it is still deleted.
    if (!e) break;
    // Both must match: a second node behind the same router uses the same description with another
    // local address, and its mapping must stay.
    if (e->description == kUpnpDescription && e->internalClient == localIP) {
      stale.push_back({e->remoteHost, e->externalPort, e->protocol});
    }
  }
  int deleted = 0;
  for (const auto& s : stale) {
    if (igd.DeletePortMappingCtx(ctx, s.remoteHost, s.externalPort, s.protocol)) deleted++;
  }
  return deleted;
}

}  // namespace

Result<Mapping> upnpMapWith(const ContextPtr& ctx, std::shared_ptr<IgdClient> igd, const std::string& localIP,
                            uint16_t port, const Logger& log) {
  if (ctx->done()) return fail(ctx->err());
  auto st = addMapping(ctx, *igd, localIP, port);
  if (!st) {
    int deleted = deleteStaleEntries(ctx, *igd, localIP);
    if (deleted > 0) {
      log.info("deleted stale upnp entries of this node", {{"count", deleted}});
      st = addMapping(ctx, *igd, localIP, port);
    } else {
      std::string lower = toLower(st.error().message());
      if (lower.find("728") != std::string::npos || lower.find("full") != std::string::npos) {
        st = fail(Error(st.error().message() +
                            " — the router's mapping table is full of other devices' entries; clear the router's "
                            "UPnP port mapping list or reboot the router, then restart the node (or wait: it "
                            "retries every 30 minutes)",
                        st.error().kind()));
      }
    }
  }
  if (!st) return fail(st.error().wrap("upnp AddPortMapping"));
  auto ext = igd->GetExternalIPAddressCtx(ctx);
  if (!ext) return fail(ext.error().wrap("upnp GetExternalIPAddress"));
  std::string ip = canonicalIP(*ext);
  if (ip.empty()) return fail("upnp returned an unusable external address " + quote(*ext), ErrorKind::Invalid);

  Mapping m;
  m.Protocol = "upnp";
  m.ExternalIP = ip;
  m.ExternalPort = port;
  m.InternalPort = port;
  // The same two hours as kUpnpLease (7200 seconds); change them together.
  m.Lifetime = std::chrono::hours(2);
  // Captures copies, since the callback outlives this call, and takes its context from whoever
  // renews.
  m.renew = [igd, localIP, port, log](const ContextPtr& c) { return upnpMapWith(c, igd, localIP, port, log); };
  m.del = [igd, port](const ContextPtr& c) -> Status { return igd->DeletePortMappingCtx(c, "", port, "UDP"); };
  return m;
}

}  // namespace ambrel::portmap
