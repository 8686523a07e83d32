// RunPortMapping on a fake clock: verification by STUN and the probe,
// advertisement, renewal timing, moves, and removal at the end.
#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"
#include "reach/port_mapping.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using portmap::Mapping;

// The engine: records what is advertised and sent; a working presence
// connection makes the service "send" the probe at once through the filter.
struct FakeEngine : MappingEngine {
  // Matches the internal port that Router::mapping fills in. A grant is advertised only when its
  // external port equals this one too.
  uint16_t port = 50000;
  ProbeConn probe;
  std::vector<std::string> advertised;  // every SetExternalIP
  // Counted down by one per attempt, so a number larger than the attempts made keeps the presence
  // connection down for the whole run.
  int sendFailures = 0;                 // the next n sends fail
  std::string probeNonce;               // what the "service" sends back; empty: the request's nonce
  bool probeArrives = true;
  int sends = 0;
  std::vector<protocol::SignalMessage> probes;

  uint16_t LocalPort() const override { return port; }
  // Counts failed attempts in sends but records only accepted messages in probes. The probe is fed
  // to the filter before this returns, so the filter has to be in place before the request goes
  // out, and the later wait can simply look whether the hit has happened.
  Status SendSignal(const protocol::SignalMessage& m) override {
    sends++;
    if (sendFailures > 0) {
      sendFailures--;
      return fail("not connected to the server", ErrorKind::Unavailable);
    }
    probes.push_back(m);
    if (probeArrives) probe.filter(std::string(kProbePrefix) + (probeNonce.empty() ? m.nonce : probeNonce));
    return ok();
  }
  void SetExternalIP(const std::string& ip) override { advertised.push_back(ip); }
  ProbeConn& Probe() override { return probe; }
};

// Replies are queued by the test and used up from the front; an empty queue means the call fails.
// The mappings it makes hold a plain pointer to it, so it must outlive them and stay where it is.
struct Router {
  std::deque<Result<Mapping>> maps;      // what each Map call gives
  std::deque<Result<Mapping>> renewals;  // what each Renew gives
  std::vector<std::string> deleted;      // String() of each mapping deleted
  int mapCalls = 0;

  // The internal port is fixed at 50000; the port argument is the external one, so passing another
  // number plays a router that grants a different port.
  Mapping mapping(const std::string& ip, uint16_t port, std::chrono::seconds life, const char* proto = "pcp") {
    Mapping m{proto, ip, port, 50000, life, nullptr, nullptr};
    // Taken now and copied into del, so the record names this very mapping, whichever one the run
    // ends up holding.
    std::string s = m.String();
    // Hands back a complete Mapping with its own renew and del. After a renewal, a deletion
    // therefore records the text of the renewed mapping and not of the first one.
    m.renew = [this](const ContextPtr&) -> Result<Mapping> {
      if (renewals.empty()) return fail("no reply from the gateway", ErrorKind::Timeout);
      auto r = renewals.front();
      renewals.pop_front();
      return r;
    };
    m.del = [this, s](const ContextPtr& ctx) -> Status {
      if (ctx->done()) return fail(ctx->err());  // a fresh context is expected even at shutdown
      deleted.push_back(s);
      return ok();
    };
    return m;
  }
};

// The fake clock: each wait is recorded and passes at once; the run ends
// (the online context is canceled) after `stopAfter` waits.
struct Harness {
  FakeEngine engine;
  Router router;
  std::string stunSees = "198.51.100.7";
  std::vector<Clock::duration> sleeps;
  std::vector<Clock::duration> probeWaits;
  // Counts renewal waits, waits between probe sends and waits before the next attempt alike, since
  // they all go through the sleep hook. Waits for the probe itself are kept apart in probeWaits
  // and do not count.
  size_t stopAfter = 1;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  ContextPtr ctx;
  CancelFn cancel;

  PortMappingHooks hooks() {
    PortMappingHooks h;
    // With nothing queued, the failure text here is what the log later shows as the reason.
    h.map = [this](const ContextPtr&, uint16_t, const Logger&) -> Result<Mapping> {
      router.mapCalls++;
      if (router.maps.empty()) return fail("no port mapping available here");
      auto m = router.maps.front();
      router.maps.pop_front();
      return m;
    };
    h.publicIP = [this](const ContextPtr&, const std::vector<std::string>& servers) -> Result<std::string> {
      // Fails on an empty list just as a lookup without servers would, so a run without STUN can
      // be tested without a network.
      if (servers.empty()) return fail("no STUN servers configured");
      return stunSees;
    };
    h.nonce = [] { return Result<std::string>("00112233445566ff"); };
    // The wait that reaches stopAfter cancels first and then reports itself as interrupted. With
    // stopAfter 2 the first wait returns true and the second false, so nothing that follows a full
    // second wait takes place.
    h.sleep = [this](const ContextPtr& c, Clock::duration d) {
      sleeps.push_back(d);
      if (sleeps.size() >= stopAfter) cancel();
      return !c->done();
    };
    // Does not wait: FakeEngine delivers the probe during the send, so by now the hit is either
    // closed or will not come.
    h.waitProbe = [this](const ContextPtr&, const ProbeHit& hit, Clock::duration d) {
      probeWaits.push_back(d);
      return hit.closed();
    };
    return h;
  }

  void run(std::vector<std::string> stun = {"stun:stun.example:3478"}) {
    auto [c, x] = Context::withCancel(Context::background());
    // Both members must be set before the run starts, because the sleep hook calls cancel.
    // RunPortMapping works on this thread and returns once the context is canceled.
    ctx = c;
    cancel = x;
    RunPortMapping(ctx, engine, stun, Logger(logs), hooks());
  }
  bool logged(const std::string& s) const { return logs->contains(s); }
};

TEST(PortMappingRun, VerifiedMappingIsAdvertisedRenewedAndDeletedAtTheEnd) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  h.router.renewals.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  h.stopAfter = 2;  // first renewal wait passes, the second ends the run
  h.run();
  ASSERT_EQ(h.engine.probes.size(), 1u);
  EXPECT_EQ(h.engine.probes[0].type, "probe");
  EXPECT_EQ(h.engine.probes[0].addr, "198.51.100.7:50000");
  EXPECT_EQ(h.engine.probes[0].nonce, "00112233445566ff");
  EXPECT_EQ(h.probeWaits, (std::vector<Clock::duration>{3900ms}));
  // The empty string withdraws the address at the end. The renewal in between brought the same
  // address and port, so it caused neither a second probe nor a second advertisement.
  EXPECT_EQ(h.engine.advertised, (std::vector<std::string>{"198.51.100.7", ""}));
  // Half of 7200 seconds, once before the renewal and once more after it.
  EXPECT_EQ(h.sleeps, (std::vector<Clock::duration>{1h, 1h}));
  EXPECT_EQ(h.router.deleted, (std::vector<std::string>{"pcp 198.51.100.7:50000 for :50000 (2h0m0s)"}));
  EXPECT_TRUE(h.logged("msg=\"port mapping obtained\" mapping=\"pcp 198.51.100.7:50000 for :50000 (2h0m0s)\""));
  EXPECT_TRUE(h.logged("msg=\"port mapping verified and advertised\" addr=198.51.100.7:50000 protocol=pcp"));
}

TEST(PortMappingRun, RenewalWaits) {
  struct Case {
    std::chrono::seconds lifetime;
    Clock::duration wait;
  } cases[] = {{600s, 300s}, {4h, 1h}, {60s, 1min}, {0s, 1min}, {7201s, 1h}, {3s, 1min}, {24h, 1h}};
  // The wait is half the lifetime, held between one minute and one hour: 600 s gives 300 s, 4 h
  // would give 2 h and is cut to 1 h, 60 s would give 30 s and is raised to 1 min. The lower bound
  // also keeps a lifetime of 0 from renewing in a tight loop.
  for (auto c : cases) EXPECT_EQ(renewalWait(c.lifetime), c.wait) << c.lifetime.count();

  Harness h;  // a 600-second PCP mapping renews every 300 seconds
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 600s));
  // Three renewals are enough for four waits, because the fourth wait is the one that ends the
  // run.
  for (int i = 0; i < 3; i++) h.router.renewals.push_back(h.router.mapping("198.51.100.7", 50000, 600s));
  h.stopAfter = 4;
  h.run();
  EXPECT_EQ(h.sleeps, (std::vector<Clock::duration>{300s, 300s, 300s, 300s}));
  EXPECT_EQ(h.router.deleted.size(), 1u);
}

TEST(PortMappingRun, RefusalsAreLoggedAndTheMappingDeleted) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string log;
    bool deleted;
  } cases[] = {
      {"another NAT upstream", [](Harness& h) { h.stunSees = "203.0.113.99"; },
       "msg=\"mapping not advertised: another NAT upstream\" router_reports=198.51.100.7 stun_sees=203.0.113.99", true},
      {"probe never arrives", [](Harness& h) { h.engine.probeArrives = false; },
       "msg=\"mapping not verified: probe packets did not arrive (inbound blocked)\" addr=198.51.100.7:50000", true},
      {"probe with a wrong nonce", [](Harness& h) { h.engine.probeNonce = "ffffffffffffffff"; },
       "msg=\"mapping not verified: probe packets did not arrive (inbound blocked)\"", true},
      {"different external port",
       [](Harness& h) {
         // The loop has already queued a good grant, which would be used first if it were not
         // cleared.
         h.router.maps.clear();
         h.router.maps.push_back(h.router.mapping("198.51.100.7", 50001, 7200s));
       },
       "msg=\"router granted a different external port; not advertising\" wanted=50000 granted=50001", true},
      {"no mapping", [](Harness& h) { h.router.maps.clear(); },
       "msg=\"no port mapping available\" reason=\"no port mapping available here\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
    // Runs after the default grant is queued, so a row can change or remove it.
    c.setup(h);
    h.run();
    EXPECT_TRUE(h.logged(c.log)) << h.logs->text();
    // A mapping that was obtained but turned down must not stay open on the router; in the row
    // without a mapping there is nothing to delete.
    EXPECT_EQ(h.router.deleted.size(), c.deleted ? 1u : 0u);
    // Withdrawing is allowed, even more than once, but no real address may have been advertised.
    for (auto& a : h.engine.advertised) EXPECT_EQ(a, "");
    EXPECT_EQ(h.sleeps.back(), 30min);  // then the wait before the next attempt
  }
}

TEST(PortMappingRun, EmptyStunListEndsVerification) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  h.run({});
  EXPECT_TRUE(h.logged("msg=\"cannot verify mapping without STUN\" reason=\"no STUN servers configured\""));
  // Without an address from STUN to compare with the router's, no probe is even requested.
  EXPECT_EQ(h.engine.sends, 0);
}

TEST(PortMappingRun, PresenceDownMeansFifteenSendsTwoSecondsApart) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  // Far more than the 15 attempts, so none of them gets through.
  h.engine.sendFailures = 1000;
  h.stopAfter = 15;  // 14 waits between sends, then the 30-minute wait ends the run
  h.run();
  EXPECT_EQ(h.engine.sends, 15);
  // Fifteen sends have 14 gaps of 2 s between them; with the 30-minute wait that makes 15 waits,
  // the number set in stopAfter.
  std::vector<Clock::duration> want(14, 2s);
  want.push_back(30min);
  EXPECT_EQ(h.sleeps, want);
  EXPECT_TRUE(h.logged("msg=\"mapping not verified: could not reach the server for a probe\""));
  EXPECT_EQ(h.router.deleted.size(), 1u);
}

TEST(PortMappingRun, PresenceBackOnTheThirdSend) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  h.engine.sendFailures = 2;
  // Two waits follow the failed sends; the third is the renewal wait after the successful one, and
  // it ends the run.
  h.stopAfter = 3;
  h.run();
  EXPECT_EQ(h.engine.sends, 3);
  EXPECT_EQ(h.engine.advertised.front(), "198.51.100.7");
}

TEST(PortMappingRun, MovedMappingIsReverifiedAndAdvertisedAnew) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  // Same port but a new external address, so the earlier verification no longer holds.
  h.router.renewals.push_back(h.router.mapping("198.51.100.8", 50000, 7200s));
  h.stopAfter = 2;
  // STUN follows the router's new address.
  auto hooks = h.hooks();
  int stunCalls = 0;
  // Replaces one hook in a local copy. h.run() would build a fresh set and lose this change, so
  // the context is set up by hand below.
  hooks.publicIP = [&](const ContextPtr&, const std::vector<std::string>&) -> Result<std::string> {
    return ++stunCalls == 1 ? "198.51.100.7" : "198.51.100.8";
  };
  auto [c, x] = Context::withCancel(Context::background());
  h.ctx = c;
  // The copied sleep hook still points at h and calls h.cancel, so it must be set before the run.
  h.cancel = x;
  RunPortMapping(c, h.engine, {"stun:s"}, Logger(h.logs), hooks);
  EXPECT_TRUE(h.logged("msg=\"port mapping moved on renewal, re-verifying\" mapping=\"pcp 198.51.100.8:50000"));
  EXPECT_EQ(h.engine.probes.size(), 2u);
  // The new address directly follows the old one, with no withdrawal in between.
  EXPECT_EQ(h.engine.advertised, (std::vector<std::string>{"198.51.100.7", "198.51.100.8", ""}));
  // One deletion, for the mapping as it was after the renewal; the replaced one is not deleted
  // separately.
  EXPECT_EQ(h.router.deleted, (std::vector<std::string>{"pcp 198.51.100.8:50000 for :50000 (2h0m0s)"}));
}

TEST(PortMappingRun, MovedToAnotherPortIsDeletedWithoutVerifying) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  // The address is unchanged but port 50002 is not the engine's 50000, so there is nothing worth
  // verifying: the one probe counted below belongs to the first mapping.
  h.router.renewals.push_back(h.router.mapping("198.51.100.7", 50002, 7200s));
  h.stopAfter = 2;
  h.run();
  EXPECT_EQ(h.engine.probes.size(), 1u);
  EXPECT_EQ(h.router.deleted, (std::vector<std::string>{"pcp 198.51.100.7:50002 for :50000 (2h0m0s)"}));
  EXPECT_EQ(h.engine.advertised, (std::vector<std::string>{"198.51.100.7", ""}));
  EXPECT_EQ(h.sleeps, (std::vector<Clock::duration>{1h, 30min}));
}

TEST(PortMappingRun, FailedRenewalLeavesTheMappingToExpireAndStopsAdvertising) {
  Harness h;
  h.router.maps.push_back(h.router.mapping("198.51.100.7", 50000, 7200s));
  // No renewals are queued, so Renew fails with a time-out when the first wait is over.
  h.stopAfter = 2;  // renewal wait, then the 30-minute wait
  h.run();
  EXPECT_TRUE(h.logged("msg=\"port mapping renewal failed\" reason=\"no reply from the gateway\""));
  // After a failed renewal the router's entry is left to run out with its lifetime; only the
  // advertisement is withdrawn.
  EXPECT_TRUE(h.router.deleted.empty());
  EXPECT_EQ(h.engine.advertised, (std::vector<std::string>{"198.51.100.7", ""}));
  EXPECT_EQ(h.sleeps, (std::vector<Clock::duration>{1h, 30min}));
}

TEST(PortMappingRun, IPv6AddressesAreBracketedInTheProbeRequest) {
  // Without brackets the colon before the port could not be told from those inside the address.
  EXPECT_EQ(joinHostPort("2001:db8::7", 50000), "[2001:db8::7]:50000");
  EXPECT_EQ(joinHostPort("198.51.100.7", 1), "198.51.100.7:1");
}

}  // namespace
}  // namespace ambrel
