/*
 * Gets a UDP port forwarded by running two attempts side by side and taking the first that
 * succeeds. Map finds the gateway and local address, then starts one thread for PCP with NAT-PMP
 * behind it and one for UPnP; both put their outcome in a shared queue that Map reads. The first
 * success cancels the context the attempts share, while two failures are joined into one error.
 * PCP and NAT-PMP mappings carry closures with copies of what they need, so they can be renewed or
 * deleted after Map has returned.
 */
#include "reach/portmap/portmap.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/strings.h"
#include "reach/portmap/gateway.h"
#include "reach/portmap/miniupnpc_client.h"
#include "reach/portmap/natpmp.h"

namespace ambrel::portmap {

namespace {

// Dials anew for each exchange. The shortest useful reply depends on the message: 60 bytes for
// PCP, 12 and 16 for NAT-PMP.
Result<std::string> exchangeWith(const ContextPtr& ctx, const MapDeps& deps, const std::string& gateway,
                                 std::string_view request, size_t minReply) {
  auto link = deps.dial(gateway);
  if (!link) return fail(link.error());
  return exchange(ctx, **link, request, minReply, deps.schedule);
}

Result<Mapping> pcpRequest(const ContextPtr& ctx, const MapDeps& deps, const std::string& gateway,
                           const std::string& local, const pcp::Nonce& nonce, uint16_t port, uint16_t suggested) {
  pcp::MapRequest req;
  req.lifetime = pcp::kLifetime;
  req.client = local;
  req.nonce = nonce;
  req.internalPort = port;
  req.suggestedPort = suggested;
  auto reply = exchangeWith(ctx, deps, gateway, pcp::encodeMap(req), pcp::kMapSize);
  if (!reply) return fail(reply.error());
  auto g = pcp::parseMapReply(*reply, nonce, port);
  if (!g) return fail(g.error());
  Mapping m;
  m.Protocol = "pcp";
  m.ExternalIP = g->externalIP;
  m.ExternalPort = g->externalPort;
  m.InternalPort = port;
  m.Lifetime = std::chrono::seconds(g->lifetime);
  uint16_t granted = g->externalPort;
  // Renewal repeats the request with the same nonce, by which a PCP server recognises the
  // mapping's owner, and suggests the port last granted. If 40000 was asked for and 50000 granted,
  // the renewal asks for 50000.
  m.renew = [deps, gateway, local, nonce, port, granted](const ContextPtr& c) {
    return pcpRequest(c, deps, gateway, local, nonce, port, granted);
  };
  // Lifetime 0 turns the same request into a deletion; nonce, client and internal port must still
  // be those of the mapping.
  m.del = [deps, gateway, local, nonce, port](const ContextPtr& c) -> Status {
    pcp::MapRequest del;
    del.lifetime = 0;
    del.client = local;
    del.nonce = nonce;
    del.internalPort = port;
    del.suggestedPort = 0;
    auto r = exchangeWith(c, deps, gateway, pcp::encodeMap(del), pcp::kMapSize);
    if (!r) return fail(r.error());
    if (auto g = pcp::parseMapReply(*r, nonce, port); !g) return fail(g.error());
    return ok();
  };
  return m;
}

Result<Mapping> natpmpRequest(const ContextPtr& ctx, const MapDeps& deps, const std::string& gateway, uint16_t port,
                              uint16_t suggested) {
  // The NAT-PMP mapping reply holds no external address, so that takes an exchange of its own.
  auto addrReply = exchangeWith(ctx, deps, gateway, natpmp::encodeAddressRequest(), natpmp::kAddressReplySize);
  if (!addrReply) return fail(addrReply.error());
  auto ip = natpmp::parseAddressReply(*addrReply);
  if (!ip) return fail(ip.error());
  auto mapReply = exchangeWith(ctx, deps, gateway, natpmp::encodeMapRequest(port, suggested, pcp::kLifetime),
                               natpmp::kMapReplySize);
  if (!mapReply) return fail(mapReply.error());
  auto g = natpmp::parseMapReply(*mapReply, port);
  if (!g) return fail(g.error());
  Mapping m;
  m.Protocol = "nat-pmp";
  m.ExternalIP = *ip;
  m.ExternalPort = g->externalPort;
  m.InternalPort = port;
  m.Lifetime = std::chrono::seconds(g->lifetime);
  uint16_t granted = g->externalPort;
  // A renewal runs both exchanges again and so picks up an external address that has changed.
  m.renew = [deps, gateway, port, granted](const ContextPtr& c) { return natpmpRequest(c, deps, gateway, port, granted); };
  m.del = [deps, gateway, port](const ContextPtr& c) -> Status {
    auto r = exchangeWith(c, deps, gateway, natpmp::encodeMapRequest(port, 0, 0), natpmp::kMapReplySize);
    if (!r) return fail(r.error());
    return ok();
  };
  return m;
}

}  // namespace

MapDeps MapDeps::system() {
  MapDeps d;
  d.gateway = defaultGateway;
  d.localAddress = localAddressToward;
  d.dial = dialGateway;
  d.discover = discoverIgd;
  d.nonce = [](pcp::Nonce& n) -> Status {
    randomBytes(n.data(), n.size());
    return ok();
  };
  return d;
}

Result<Mapping> pcpOrNatpmp(const ContextPtr& ctx, const std::string& gateway, const std::string& local, uint16_t port,
                            const MapDeps& deps) {
  pcp::Nonce nonce{};
  // Drawn once per mapping, since the request, the reply check, renewals and the deletion must all
  // use the same value.
  if (auto st = deps.nonce(nonce); !st) return fail(st.error());
  auto m = pcpRequest(ctx, deps, gateway, local, nonce, port, port);
  if (m) return m;
  // This refers into m, which therefore has to stay in place until the last return.
  const Error& pe = m.error();
  // The fallback depends on the error's text, so kNotVersion2 must reach this point unwrapped. A
  // router that refuses the mapping over PCP is not asked again over NAT-PMP.
  if (pe.message() != pcp::kNotVersion2 && !isTimeout(pe)) return fail(pe.wrap("pcp"));
  auto n = natpmpRequest(ctx, deps, gateway, port, port);
  if (n) return n;
  // The text names both failures, but the kind is that of the NAT-PMP one.
  return fail(Error("pcp: " + pe.message() + "; nat-pmp: " + n.error().message(), n.error().kind()));
}

Result<Mapping> upnpMap(const ContextPtr& ctx, const std::string& gateway, uint16_t port, const Logger& log,
                        const MapDeps& deps) {
  auto igd = deps.discover(ctx);
  if (!igd) return fail(igd.error());
  // Discovery may succeed and still hold a null client, which must not reach upnpMapWith.
  if (!*igd) return fail("no UPnP gateway found", ErrorKind::NotFound);
  auto local = deps.localAddress(gateway);
  if (!local) return fail(local.error());
  std::string localIP = ipText(*local);
  if (localIP.empty()) return fail("unusable local address", ErrorKind::Invalid);
  return upnpMapWith(ctx, *igd, localIP, port, log);
}

Result<Mapping> Map(const ContextPtr& ctx, uint16_t internalPort, const Logger& log) {
  return Map(ctx, internalPort, log, MapDeps::system());
}

Result<Mapping> Map(const ContextPtr& ctx, uint16_t internalPort, const Logger& log, const MapDeps& deps) {
  auto gw = deps.gateway();
  if (!gw) {
    const std::string& msg = gw.error().message();
    // An error that already starts with this prefix goes out as it is, so the prefix does not
    // appear twice.
    if (msg.rfind("no default gateway: ", 0) == 0) return fail(gw.error());
    return fail(gw.error().wrap("no default gateway"));
  }
  std::string gateway = *gw;
  if (gateway.size() != 4 && gateway.size() != 16)
    return fail("unusable gateway address ?" + hexEncode(gateway), ErrorKind::Invalid);
  auto local = deps.localAddress(gateway);
  if (!local) return fail(local.error());
  // encodeMap copies an address only when it has 4 or 16 bytes, so other lengths are stopped
  // before the attempts start.
  if (local->size() != 4 && local->size() != 16) return fail("unusable local address", ErrorKind::Invalid);

  // Both attempts deliver into a queue with room for both; a late finisher
  // never blocks, and its result is dropped.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::pair<int, Result<Mapping>>> results;  // 0: PCP / NAT-PMP, 1: UPnP
  };
  // deliver holds its own reference, so the queue outlives Map when an attempt finishes after the
  // return.
  auto shared = std::make_shared<Shared>();
  // Plain variables, not a structured binding, since the threads below capture them.
  ContextPtr actx;
  CancelFn cancel;
  // A child context lets Map stop the slower attempt without cancelling the caller's own context.
  std::tie(actx, cancel) = Context::withCancel(ctx);
  auto deliver = [shared](int which, Result<Mapping> r) {
    {
      std::lock_guard lock(shared->mu);
      shared->results.emplace_back(which, std::move(r));
    }
    // The mutex is already released here, so the woken thread can take it at once.
    shared->cv.notify_all();
  };
  std::string localBytes = *local;
  // The threads are detached and may outlast this call, so they capture copies, including of log
  // and deps, which are references here.
  std::thread([=] { deliver(0, pcpOrNatpmp(actx, gateway, localBytes, internalPort, deps)); }).detach();
  std::thread([=] { deliver(1, upnpMap(actx, gateway, internalPort, log, deps)); }).detach();

  // Both reasons, in the same order whichever attempt ends first.
  std::vector<std::string> errors(2);
  std::unique_lock lock(shared->mu);
  for (int failed = 0; failed < 2; ++failed) {
    // A result delivered before this wait is not missed, because the predicate looks at the queue
    // and not at the notification.
    ctx->wait(shared->cv, lock, [&] { return !shared->results.empty(); });
    // The context is tested before front(), which must not be called on an empty queue.
    if (ctx->done()) {
      cancel();
      return fail(ctx->err());
    }
    // The pair is moved out into a new object, so popping the queue does not affect it.
    auto [which, r] = std::move(shared->results.front());
    shared->results.pop_front();
    if (r) {
      cancel();
      return r;
    }
    // If UPnP fails first it fills slot 1 and PCP later fills slot 0, so the joined text still
    // begins with the PCP reason.
    errors[which] = r.error().message();
  }
  cancel();
  return fail(Error(join(errors, "\n"), ErrorKind::Unavailable));
}

}  // namespace ambrel::portmap
