// Map: the order of attempts, PCP giving way to NAT-PMP, the retry schedule
// and the errors that say why no mapping could be had.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "fake_router.h"
#include "reach/portmap/natpmp.h"
#include "reach/portmap/pcp.h"

namespace ambrel::portmap {
namespace {

using testing::FakeGateway;
using testing::FakeIgd;
using testing::FakeLink;
using namespace std::chrono_literals;

// Four raw address bytes, not text. The explicit casts allow values above 127, and zero bytes are
// kept.
std::string v4(int a, int b, int c, int d) { return std::string{char(a), char(b), char(c), char(d)}; }

// PCP replies that echo the request, as a router granting it would.
std::string pcpGrant(const std::string& req, uint32_t lifetime, uint16_t extPort, uint8_t result = 0) {
  // The copy keeps version, nonce, protocol and internal port, the parts a reply must repeat to be
  // accepted. The request must be a full 60-byte MAP message, as the offsets below are not
  // checked.
  std::string r = req;
  // The response bit 0x80 on top of opcode 1, MAP.
  r[1] = char(0x81);
  r[3] = char(result);
  for (int i = 0; i < 4; i++) r[4 + i] = char(lifetime >> (24 - 8 * i));
  r[42] = char(extPort >> 8);
  r[43] = char(extPort);
  std::string ext = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(0xff), char(0xff), char(198), 51, 100, 7};
  r.replace(44, 16, ext);
  return r;
}

std::optional<std::string> natpmpAnswer(const std::string& req, uint16_t extPort) {
  if (req.size() == 2) return std::string{0, char(0x80), 0, 0, 0, 0, 0, 1, char(203), 0, 113, 5};
  if (req.size() == 12 && req[1] == 1) {
    std::string r(16, '\0');
    r[1] = char(0x81);
    r[8] = req[4];
    // The internal port moves from offset 4 in the request to 8 in the reply, and the lifetime
    // from 8 to 12, because the reply has a result and an epoch in front. The requested lifetime
    // is thus granted unchanged.
    r[9] = req[5];
    r[10] = char(extPort >> 8);
    r[11] = char(extPort);
    r.replace(12, 4, req.substr(8, 4));
    return r;
  }
  return std::nullopt;
}

struct Harness {
  std::shared_ptr<FakeGateway> gw = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeIgd> igd;  // none: no UPnP gateway
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  Logger log{logs};

  // The closures hold the gateway and the IGD through their own shared pointers and do not refer
  // to this Harness. An igd assigned after this call is therefore not seen by the hooks already
  // made.
  MapDeps deps() {
    MapDeps d;
    d.gateway = [] { return Result<std::string>(v4(192, 168, 1, 1)); };
    d.localAddress = [](std::string_view) { return Result<std::string>(v4(192, 168, 1, 20)); };
    auto g = gw;
    // Each dial gives a new link on the same FakeGateway, so sent messages, waits and undelivered
    // replies are shared between the PCP and NAT-PMP attempts.
    d.dial = [g](std::string_view) { return Result<std::unique_ptr<GatewayLink>>(std::make_unique<FakeLink>(g)); };
    auto i = igd;
    d.discover = [i](const ContextPtr&) -> Result<std::shared_ptr<IgdClient>> {
      if (!i) return fail("no UPnP gateway found", ErrorKind::NotFound);
      return std::shared_ptr<IgdClient>(i);
    };
    d.nonce = [](pcp::Nonce& n) -> Status {
      // A fixed nonce of 0xa0, 0xa1 and so on up to 0xab makes runs repeatable.
      for (size_t k = 0; k < n.size(); k++) n[k] = uint8_t(0xa0 + k);
      return ok();
    };
    return d;
  }
  Result<Mapping> map(uint16_t port = 50000) { return Map(Context::background(), port, log, deps()); }
};

TEST(PortMap, PcpGrantIsTheMappingAndRenewAndDeleteReuseTheNonce) {
  Harness h;
  h.gw->answer = [](const std::string& req) -> std::optional<std::string> {
    if (req[0] != 2) return std::nullopt;
    // Puts the big-endian lifetime together again. The casts to uint8_t stop a negative char from
    // spreading its sign bits over the higher bytes. Zero means the request is a deletion.
    uint32_t life = uint8_t(req[4]) << 24 | uint8_t(req[5]) << 16 | uint8_t(req[6]) << 8 | uint8_t(req[7]);
    return pcpGrant(req, life == 0 ? 0 : 600, life == 0 ? 0 : 50000);
  };
  auto m = h.map();
  ASSERT_TRUE(m) << m.error().message();
  // The lifetime is the 600 seconds the router granted, not the one asked for.
  EXPECT_EQ(m->String(), "pcp 198.51.100.7:50000 for :50000 (10m0s)");
  ASSERT_TRUE(m->Renew(Context::background()));
  ASSERT_TRUE(m->Delete(Context::background()));
  std::lock_guard lock(h.gw->mu);
  ASSERT_EQ(h.gw->sent.size(), 3u);
  // Bytes 24 to 35 hold the nonce. A PCP server ties a mapping to the nonce that made it, so a
  // renewal or deletion with another one would be refused.
  EXPECT_EQ(h.gw->sent[0].substr(24, 12), h.gw->sent[1].substr(24, 12));
  EXPECT_EQ(h.gw->sent[0].substr(24, 12), h.gw->sent[2].substr(24, 12));
  EXPECT_EQ(h.gw->sent[1].substr(42, 2), std::string("\xc3\x50", 2));  // renew suggests the granted port
  EXPECT_EQ(h.gw->sent[2].substr(4, 4), std::string(4, '\0'));          // delete: lifetime 0
  EXPECT_EQ(h.gw->sent[2].substr(42, 2), std::string(2, '\0'));         // and suggested port 0
}

TEST(PortMap, StringOfATwoHourMapping) {
  Mapping m{"pcp", "198.51.100.7", 50000, 50000, std::chrono::seconds(7200), nullptr, nullptr};
  EXPECT_EQ(m.String(), "pcp 198.51.100.7:50000 for :50000 (2h0m0s)");
}

TEST(PortMap, NatpmpOnlyRouterAnsweringPcpWithVersionZero) {
  Harness h;
  h.gw->answer = [](const std::string& req) -> std::optional<std::string> {
    if (req[0] == 2) {  // RFC 6886 section 3.5: unsupported version, result 1
      // The version byte stays 0, which is how the client can tell that the router speaks NAT-PMP.
      std::string r(60, '\0');
      r[1] = char(0x81);
      r[3] = 1;
      return r;
    }
    return natpmpAnswer(req, 50000);
  };
  auto m = h.map();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Protocol, "nat-pmp");
  EXPECT_EQ(m->ExternalIP, "203.0.113.5");
  EXPECT_EQ(m->Lifetime, 7200s);
  // One send is enough: a reply with the wrong version is an answer, so it leads to NAT-PMP
  // without further PCP tries.
  EXPECT_EQ(h.gw->sentWithVersion(2), 1);
}

TEST(PortMap, SilentGatewayTriesThreeTimesEachWithASecondThenJoinsBothErrors) {
  Harness h;  // nothing answers, no UPnP either
  auto m = h.map();
  ASSERT_FALSE(m);
  // The two gateway protocols are joined by a semicolon as one attempt, and the UPnP error follows
  // on its own line.
  EXPECT_EQ(m.error().message(),
            "pcp: no reply from the gateway; nat-pmp: no reply from the gateway\nno UPnP gateway found");
  EXPECT_EQ(h.gw->sentWithVersion(2), 3);
  EXPECT_EQ(h.gw->sentWithVersion(0), 3);  // the address request only
  std::lock_guard lock(h.gw->mu);
  for (auto w : h.gw->waits) EXPECT_EQ(w, 1s);
}

TEST(PortMap, WaitIsCutToTheCallersDeadline) {
  auto gw = std::make_shared<FakeGateway>();
  FakeLink link(gw);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  auto r = exchange(ctx, link, "x", 1);
  cancel();
  ASSERT_FALSE(r);
  ASSERT_FALSE(gw->waits.empty());
  // At most, not exactly, 300 ms: some of the time has already passed when the wait is worked out.
  // Without the cut it would be the usual full second.
  EXPECT_LE(gw->waits[0], 300ms);
}

TEST(PortMap, ShortReplyCountsAsNoReplyAndTheRequestIsSentAgain) {
  Harness h;
  int pcpTries = 0;
  h.gw->answer = [&](const std::string& req) -> std::optional<std::string> {
    if (req[0] != 2) return std::nullopt;
    // One byte short of a complete reply on the first try; the second try gets the whole message,
    // hence two PCP sends.
    if (++pcpTries == 1) return pcpGrant(req, 600, 50000).substr(0, 59);
    return pcpGrant(req, 600, 50000);
  };
  auto m = h.map();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(h.gw->sentWithVersion(2), 2);
}

TEST(PortMap, PcpRefusalIsFinalAndNatpmpIsNotTried) {
  Harness h;
  h.gw->answer = [](const std::string& req) -> std::optional<std::string> {
    if (req[0] == 2) return pcpGrant(req, 0, 0, 2);
    // NAT-PMP would succeed here, so falling back to it after the refusal would make the test
    // fail.
    return natpmpAnswer(req, 50000);
  };
  auto m = h.map();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "pcp: router refused the mapping (PCP result 2)\nno UPnP gateway found");
  EXPECT_EQ(h.gw->sentWithVersion(0), 0);
}

TEST(PortMap, BadPcpRepliesEndThePcpAttempt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    std::string error;
  } cases[] = {
      {"wrong nonce",
       [](const std::string& req) {
         auto r = pcpGrant(req, 600, 50000);
         // Byte 30 lies inside the nonce at 24 to 35, and one flipped bit is enough for a
         // mismatch.
         r[30] ^= 1;
         return r;
       },
       "pcp: reply nonce mismatch"},
      {"wrong opcode",
       [](const std::string& req) {
         auto r = pcpGrant(req, 600, 50000);
         r[1] = char(0x82);
         return r;
       },
       "pcp: unexpected opcode 0x82"},
      {"other internal port",
       [](const std::string& req) {
         auto r = pcpGrant(req, 600, 50000);
         // Flips the lowest bit of the internal port: 50000 is 0xc350 and becomes 0xc351, 50001.
         r[41] ^= 1;
         return r;
       },
       "pcp: reply for a different internal port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gw->answer = [&](const std::string& req) -> std::optional<std::string> {
      if (req[0] == 2) return c.reply(req);
      // A working NAT-PMP answer is on offer, so the expected error also proves that a bad PCP
      // reply does not lead to a fallback.
      return natpmpAnswer(req, 50000);
    };
    auto m = h.map();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error + "\nno UPnP gateway found");
  }
}

TEST(PortMap, UpnpWinsWhileThePcpGatewayIsSilent) {
  Harness h;
  // Must come before map(), which copies the pointer into the hooks. The gateway has no answer
  // function and so stays silent for both of its protocols.
  h.igd = std::make_shared<FakeIgd>();
  auto m = h.map(40000);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->String(), "upnp 198.51.100.20:40000 for :40000 (2h0m0s)");
  std::lock_guard lock(h.igd->mu);
  ASSERT_EQ(h.igd->table.size(), 1u);
  // The client entered on the router is the local address facing the gateway, in text form.
  EXPECT_EQ(h.igd->table[0].internalClient, "192.168.1.20");
  EXPECT_EQ(h.igd->table[0].description, "Ambrel Node");
  EXPECT_EQ(h.igd->table[0].leaseDuration, 7200u);
}

TEST(PortMap, NoGateway) {
  Harness h;
  auto d = h.deps();
  d.gateway = [] { return Result<std::string>(fail("no default gateway: no default route in the routing table")); };
  // Calls Map directly, because h.map() would build new hooks and drop the replaced one.
  auto m = Map(Context::background(), 1, h.log, d);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "no default gateway: no default route in the routing table");
  d.gateway = [] { return Result<std::string>(std::string("\x01\x02\x03", 3)); };
  EXPECT_EQ(Map(Context::background(), 1, h.log, d).error().message(), "unusable gateway address ?010203");
  d.gateway = [] { return Result<std::string>(v4(10, 0, 0, 1)); };
  // The gateway is now usable, so Map gets as far as the local address, whose five bytes fit
  // neither address family.
  d.localAddress = [](std::string_view) { return Result<std::string>(std::string("12345")); };
  EXPECT_EQ(Map(Context::background(), 1, h.log, d).error().message(), "unusable local address");
}

TEST(PortMap, CallerCancelEndsMapAtOnce) {
  Harness h;
  auto d = h.deps();
  d.discover = [](const ContextPtr& ctx) -> Result<std::shared_ptr<IgdClient>> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The condition is false for good, so the wait can end only through the context; discovery
    // would hang if the cancel did not reach it.
    ctx->wait(cv, lock, [] { return false; });
    return fail(ctx->err());
  };
  d.dial = d.dial;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The copy is needed because a structured binding can't be captured by name in C++17. Cancel may
  // come before or during Map, and both must give the same result.
  std::thread t([c = cancel] { c(); });
  auto m = Map(ctx, 50000, h.log, d);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  t.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrorKind::Canceled)) << m.error().message();
}

}  // namespace
}  // namespace ambrel::portmap
