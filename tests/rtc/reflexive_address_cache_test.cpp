#include "rtc/ice/reflexive_address_cache.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "rtc/ice/ice_agent.h"
#include "rtc_test_util.h"
#include "support/test_support.h"
#include "tiny_stun_server.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::FakeClock;
using testing::onLoop;
using testing::openMux;
using testing::step;
using testing::stepUntil;
using testing::TinyStunServer;

// A cache on a mux that runs on a stepped clock, with interface addresses
// the test can change, and visits' ICE agents on the same mux.
class ReflexiveCacheTest : public ::testing::Test {
 public:
  struct Visit {
    std::shared_ptr<IceAgent> agent;
    std::atomic<bool> gathered{false};
  };

  void TearDown() override {
    if (!mux) return;
    onLoop(*mux, [&] {
      for (auto& v : visits) v->agent->close();
    });
    visits.clear();
    cache.reset();
    mux->close();
  }

  void make(std::vector<std::string> servers) {
    ReflexiveCacheOptions o;
    o.stunServers = std::move(servers);
    o.interfaces = [this] {
      std::lock_guard l(ifMu);
      return interfaces;
    };
    cache = ReflexiveAddressCache::create(mux, o);
  }
  void setInterfaces(std::vector<std::string> ips) {
    std::lock_guard l(ifMu);
    interfaces.clear();
    for (const auto& ip : ips) interfaces.push_back(*SocketAddress::parse(ip, 0));
  }
  std::optional<std::vector<SocketAddress>> current() {
    return onLoop(*mux, [&] { return cache->current(); });
  }
  bool holds(const std::string& hostPort) {
    auto c = current();
    return c && c->size() == 1 && (*c)[0] == *SocketAddress::parseHostPort(hostPort);
  }
  uint64_t rounds() {
    return onLoop(*mux, [&] { return cache->rounds(); });
  }
  // A visit's agent started on the cache's mux, answering with what the
  // cache holds.
  Visit& visit() {
    visits.push_back(std::make_unique<Visit>());
    Visit& v = *visits.back();
    IceOptions o;
    o.hostAddresses = {"127.0.0.1"};
    o.stunServers = cache->servers();
    o.reflexive = cache;
    v.agent = std::make_shared<IceAgent>(mux, o, IceRole::Controlled);
    onLoop(*mux, [&] {
      v.agent->onGatheringComplete([&v] { v.gathered = true; });
      v.agent->start();
    });
    return v;
  }
  std::vector<std::string> reflexive(Visit& v) {
    std::vector<std::string> out;
    for (const auto& c : onLoop(*mux, [&] { return v.agent->localCandidates(); })) {
      if (c.type == "srflx") out.push_back(c.address + ":" + std::to_string(c.port));
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<UdpMux> mux = openMux(clock);
  std::shared_ptr<ReflexiveAddressCache> cache;
  std::mutex ifMu;
  std::vector<SocketAddress> interfaces{*SocketAddress::parse("127.0.0.1", 0)};
  std::vector<std::unique_ptr<Visit>> visits;
};

// The first visit of a cold cache waits for the servers, as it would for its
// own queries; once the address is known a visit answers with it at once,
// even while the server it came from has stopped answering the refresh.
TEST_F(ReflexiveCacheTest, ASecondVisitDoesNotWaitForAStunServerThatStoppedAnswering) {
  TinyStunServer server(true, "203.0.113.77:41000");
  make({server.url()});
  Visit& first = visit();
  ASSERT_TRUE(waitFor([&] { return first.gathered.load(); }, 5s));
  EXPECT_EQ(reflexive(first), std::vector<std::string>{"203.0.113.77:41000"});

  server.setAnswering(false);
  int asked = server.requests();
  step(*clock, 30s, *mux);  // the refresh interval: the server is asked again
  ASSERT_TRUE(waitFor([&] { return server.requests() > asked; }, 5s));
  asked = server.requests();

  Visit& second = visit();
  EXPECT_TRUE(second.gathered.load());  // complete as it started
  EXPECT_EQ(reflexive(second), std::vector<std::string>{"203.0.113.77:41000"});
  EXPECT_EQ(server.requests(), asked);  // a visit asks nobody itself

  // The refresh goes unanswered: what was learnt stays (it is recent), and
  // the server is tried again sooner than the refresh interval.
  ASSERT_TRUE(stepUntil(*clock, 100ms, 6s, [&] { return server.requests() >= asked + 4; }, *mux));
  step(*clock, 5s, *mux);
  EXPECT_TRUE(holds("203.0.113.77:41000"));
  uint64_t before = rounds();
  step(*clock, 10s, *mux);
  EXPECT_EQ(rounds(), before + 1);
  Visit& third = visit();
  EXPECT_TRUE(third.gathered.load());
  EXPECT_EQ(reflexive(third), std::vector<std::string>{"203.0.113.77:41000"});
}

// The address the servers see changes: the cache learns the new one at the
// next refresh, at once when a remote reports another address, and at once
// (dropping the old one) when the machine's interfaces change; later visits
// answer with it.
TEST_F(ReflexiveCacheTest, AChangedAddressIsPickedUp) {
  struct Case {
    const char* name;
    std::function<void(ReflexiveCacheTest&)> trigger;
  } cases[] = {
      {"the refresh interval", [](ReflexiveCacheTest& t) { step(*t.clock, 30s, *t.mux); }},
      {"a remote seeing another address",
       [](ReflexiveCacheTest& t) {
         onLoop(*t.mux, [&] { t.cache->hint(*SocketAddress::parseHostPort("198.51.100.20:50000")); });
       }},
      {"a network change",
       [](ReflexiveCacheTest& t) {
         t.setInterfaces({"127.0.0.1", "127.0.0.9"});
         step(*t.clock, 5s, *t.mux);  // the interface check
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyStunServer server(true, "203.0.113.77:41000");
    setInterfaces({"127.0.0.1"});
    make({server.url()});
    ASSERT_TRUE(waitFor([&] { return holds("203.0.113.77:41000"); }, 5s));
    step(*clock, 11s, *mux);  // past the hint hold-off, before the refresh
    ASSERT_TRUE(holds("203.0.113.77:41000"));

    server.setMapped("198.51.100.20:50000");
    c.trigger(*this);
    ASSERT_TRUE(waitFor([&] { return holds("198.51.100.20:50000"); }, 5s));
    Visit& v = visit();
    EXPECT_TRUE(v.gathered.load());
    EXPECT_EQ(reflexive(v), std::vector<std::string>{"198.51.100.20:50000"});
    TearDown();
    mux = openMux(clock);
  }
}

// A remote's report starts a round only when it names an address the cache
// does not hold, and at most once per hold-off.
TEST_F(ReflexiveCacheTest, HintsAreBounded) {
  TinyStunServer server(true, "203.0.113.77:41000");
  make({server.url()});
  ASSERT_TRUE(waitFor([&] { return holds("203.0.113.77:41000"); }, 5s));
  step(*clock, 11s, *mux);
  uint64_t before = rounds();
  auto hint = [&](const char* a) { onLoop(*mux, [&] { cache->hint(*SocketAddress::parseHostPort(a)); }); };
  hint("203.0.113.77:41000");  // what it holds
  EXPECT_EQ(rounds(), before);
  hint("203.0.113.78:41000");
  EXPECT_EQ(rounds(), before + 1);
  ASSERT_TRUE(waitFor([&] { return server.requests() >= 2; }, 5s));
  for (int i = 0; i < 20; i++) hint("203.0.113.79:41000");
  step(*clock, 5s, *mux);
  for (int i = 0; i < 20; i++) hint("203.0.113.80:41000");
  EXPECT_EQ(rounds(), before + 1);
}

// With no answer ever, a visit waits no longer than the STUN wait and
// answers without a server-reflexive candidate; later visits then do not
// wait at all until the servers are asked again.
TEST_F(ReflexiveCacheTest, ServersThatNeverAnswerHoldUpOnlyTheFirstVisit) {
  TinyStunServer silent(false);
  make({silent.url()});
  Visit& first = visit();
  EXPECT_FALSE(first.gathered.load());
  auto took = stepUntil(*clock, 100ms, 10s, [&] { return first.gathered.load(); }, *mux);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, 5s + 100ms);
  EXPECT_TRUE(reflexive(first).empty());
  ASSERT_TRUE(stepUntil(*clock, 100ms, 10s, [&] { return current().has_value(); }, *mux));
  EXPECT_TRUE(current()->empty());
  Visit& second = visit();
  EXPECT_TRUE(second.gathered.load());
  EXPECT_TRUE(reflexive(second).empty());
}

// A visit configured with other servers than the cache's asks its own.
TEST_F(ReflexiveCacheTest, OtherServersAreAskedByTheVisit) {
  TinyStunServer cached(true, "203.0.113.77:41000"), own(true, "192.0.2.5:3000");
  make({cached.url()});
  ASSERT_TRUE(waitFor([&] { return holds("203.0.113.77:41000"); }, 5s));
  IceOptions o;
  o.hostAddresses = {"127.0.0.1"};
  o.stunServers = {own.url()};
  o.reflexive = cache;
  auto agent = std::make_shared<IceAgent>(mux, o, IceRole::Controlled);
  std::atomic<bool> gathered{false};
  onLoop(*mux, [&] {
    agent->onGatheringComplete([&] { gathered = true; });
    agent->start();
  });
  ASSERT_TRUE(waitFor([&] { return gathered.load(); }, 5s));
  auto cands = onLoop(*mux, [&] { return agent->localCandidates(); });
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[1].address, "192.0.2.5");
  onLoop(*mux, [&] { agent->close(); });
}

}  // namespace
}  // namespace ambrel::rtc
