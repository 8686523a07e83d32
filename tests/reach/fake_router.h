// A scripted router for the port-mapping tests: answers PCP and NAT-PMP
// requests through a function of the request, and plays a UPnP IGD with a
// table of entries. Time never passes: a missing answer is a time-out at once,
// with the wait it was given recorded.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reach/portmap/portmap.h"
#include "reach/portmap/upnp.h"

namespace ambrel::testing {

struct FakeGateway {
  // What the router answers to one request; nullopt: silence.
  std::function<std::optional<std::string>(const std::string&)> answer;
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<Clock::duration> waits;
  std::vector<std::string> pending;

  int sentWithVersion(int v) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& s : sent) n += !s.empty() && s[0] == char(v);
    return n;
  }
};

class FakeLink : public portmap::GatewayLink {
 public:
  explicit FakeLink(std::shared_ptr<FakeGateway> gw) : gw_(std::move(gw)) {}
  Status send(std::string_view d) override {
    std::optional<std::string> reply = gw_->answer ? gw_->answer(std::string(d)) : std::nullopt;
    std::lock_guard lock(gw_->mu);
    gw_->sent.emplace_back(d);
    if (reply) gw_->pending.push_back(*reply);
    return ok();
  }
  Result<std::string> receive(const ContextPtr& ctx, Clock::duration wait) override {
    std::lock_guard lock(gw_->mu);
    gw_->waits.push_back(wait);
    if (ctx->done()) return fail(ctx->err());
    if (gw_->pending.empty()) return fail("read udp: i/o timeout", ErrorKind::Timeout);
    std::string r = gw_->pending.front();
    gw_->pending.erase(gw_->pending.begin());
    return r;
  }

 private:
  std::shared_ptr<FakeGateway> gw_;
};

struct FakeIgd : portmap::IgdClient {
  std::mutex mu;
  std::vector<portmap::PortMappingEntry> table;
  size_t capacity = 100;
  bool permanentOnly = false;
  std::string externalIP = "198.51.100.20";
  std::vector<uint32_t> leases;  // of every add tried
  int deletes = 0;

  Status AddPortMappingCtx(const ContextPtr&, const std::string& remoteHost, uint16_t ext, const std::string& proto,
                           uint16_t in, const std::string& client, bool enabled, const std::string& desc,
                           uint32_t lease) override {
    std::lock_guard lock(mu);
    leases.push_back(lease);
    if (permanentOnly && lease != 0) return fail("725 OnlyPermanentLeasesSupported");
    if (table.size() >= capacity) return fail("728 NoPortMapsAvailable");
    table.push_back({remoteHost, ext, proto, in, client, enabled, desc, lease});
    return ok();
  }
  Status DeletePortMappingCtx(const ContextPtr&, const std::string&, uint16_t ext, const std::string& proto) override {
    std::lock_guard lock(mu);
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->externalPort == ext && it->protocol == proto) {
        table.erase(it);
        deletes++;
        return ok();
      }
    }
    return fail("714 NoSuchEntryInArray");
  }
  Result<std::string> GetExternalIPAddressCtx(const ContextPtr&) override { return externalIP; }
  Result<portmap::PortMappingEntry> GetGenericPortMappingEntryCtx(const ContextPtr&, uint16_t index) override {
    std::lock_guard lock(mu);
    if (index >= table.size()) return fail("713 SpecifiedArrayIndexInvalid");
    return table[index];
  }
};

}  // namespace ambrel::testing
