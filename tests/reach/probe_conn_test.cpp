// The probe filter: probe datagrams are swallowed whatever their nonce, only
// the expected nonce wakes the check, and on a real shared socket nothing of
// a probe reaches the endpoint the address is routed to.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "reach/probe_filter.h"
#include "reach/probe_conn.h"
#include "rtc/ice/udp_mux.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Drives ProbeConn by hand through Expect() and filter(), then on a real UDP mux over loopback.
// Expect() arms one nonce and returns the ProbeHit to wait on. filter() tells whether a datagram
// was a probe, and closes the hit when the nonce is the awaited one. A new Expect() replaces the
// previous nonce, so the tests arm the filter before the probe is sent.
TEST(ProbeConn, WhatIsSwallowedAndWhatWakes) {
  struct Case {
    const char* name;
    std::string expect;  // the nonce expected; empty: none
    std::string datagram;
    bool swallowed;
    bool wakes;
  } cases[] = {
      {"the expected probe", "0123456789abcdef", "ambrel-probe-v1 0123456789abcdef", true, true},
      {"wrong nonce", "0123456789abcdef", "ambrel-probe-v1 0123456789abcdee", true, false},
      {"nonce with something after it", "0123456789abcdef", "ambrel-probe-v1 0123456789abcdef\n", true, false},
      {"nonce cut short", "0123456789abcdef", "ambrel-probe-v1 0123456789abcde", true, false},
      {"prefix alone", "0123456789abcdef", "ambrel-probe-v1 ", true, false},
      {"nothing expected", "", "ambrel-probe-v1 0123456789abcdef", true, false},
      {"empty nonce never matches nothing-expected", "", "ambrel-probe-v1 ", true, false},
      {"prefix without its space", "0123456789abcdef", "ambrel-probe-v10123456789abcdef", false, false},
      {"STUN", "0123456789abcdef", std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + std::string(12, 'x'), false,
       false},
      {"shorter than the prefix", "0123456789abcdef", "ambrel-probe-v1", false, false},
      {"DTLS record", "0123456789abcdef", std::string("\x16\xfe\xfd", 3) + std::string(40, '\0'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeConn p;
    std::shared_ptr<ProbeHit> hit;
    // With nothing expected the filter is never armed and hit stays null, so such a row checks
    // swallowing alone.
    if (!c.expect.empty()) hit = p.Expect(c.expect);
    // The two results are independent: a nonce ending in e where f is expected is still swallowed
    // (true), but leaves the hit open (false).
    EXPECT_EQ(p.filter(c.datagram), c.swallowed);
    if (hit) {
      EXPECT_EQ(hit->closed(), c.wakes);
    }
  }
}

TEST(ProbeConn, ANewExpectationForgetsTheOldAndAHitIsUsedOnce) {
  ProbeConn p;
  auto first = p.Expect("aaaaaaaaaaaaaaaa");
  // Replacing the expectation does not close the old hit, so a waiter on first is not told that
  // its probe arrived.
  auto second = p.Expect("bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(p.filter("ambrel-probe-v1 aaaaaaaaaaaaaaaa"));  // stale: swallowed without effect
  EXPECT_FALSE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_TRUE(p.filter("ambrel-probe-v1 bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(second->closed());
  // The nonce is cleared: a later copy of the same probe has no effect on a new wait.
  auto third = p.Expect("cccccccccccccccc");
  EXPECT_TRUE(p.filter("ambrel-probe-v1 bbbbbbbbbbbbbbbb"));
  EXPECT_FALSE(third->closed());
}

TEST(ProbeConn, WaitEndsWhenTheProbeArrivesOrTheContextEnds) {
  ProbeConn p;
  auto hit = p.Expect("0123456789abcdef");
  // The nonce is armed before the thread starts. filter() may run before or after wait() begins,
  // and wait() must return true in both orders.
  std::thread t([&] { p.filter("ambrel-probe-v1 0123456789abcdef"); });
  EXPECT_TRUE(hit->wait(Context::background(), 60s));
  t.join();
  auto late = p.Expect("1111111111111111");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_FALSE(late->wait(ctx, 60s));
}

// Stands in for a routed peer. The mutex lets receive() and the test's polling of all() run on
// different threads.
struct Recorder : rtc::MuxEndpoint {
  std::mutex mu;
  std::vector<std::string> got;
  void receive(std::string_view data, const rtc::SocketAddress&) override {
    std::lock_guard lock(mu);
    // Copies the bytes into a string, so the record does not depend on the buffer behind the view.
    got.emplace_back(data);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(ProbeConn, ProbesNeverReachTheEndpointsOfTheSharedSocket) {
  auto mux = rtc::UdpMux::open({});
  auto sender = rtc::UdpMux::open({});
  ASSERT_TRUE(mux && sender);
  auto probe = std::make_shared<ProbeConn>();
  installProbeFilter(probe, **mux);
  auto peer = std::make_shared<Recorder>();
  // The route is keyed by the sender's own address and port. Without the filter, what the sender
  // sends would be delivered to peer.
  auto from = *rtc::SocketAddress::parse("127.0.0.1", (*sender)->port());
  (*mux)->registerAddress(from, peer);
  auto hit = probe->Expect("0123456789abcdef");
  auto to = *rtc::SocketAddress::parse("127.0.0.1", (*mux)->port());
  // A wrong nonce, the awaited one, then a duplicate after the hit is used up: all three must be
  // swallowed.
  for (const char* d : {"ambrel-probe-v1 ffffffffffffffff", "ambrel-probe-v1 0123456789abcdef",
                        "ambrel-probe-v1 0123456789abcdef", "after the probes"}) {
    ASSERT_TRUE((*sender)->sendTo(d, to));
  }
  EXPECT_TRUE(hit->wait(Context::background(), 10s));
  // The ordinary datagram sent last arrives; none of the probes did.
  EXPECT_TRUE(ambrel::testing::waitFor([&] { return !peer->all().empty(); }, 10s));
  EXPECT_EQ(peer->all(), (std::vector<std::string>{"after the probes"}));
  // Swallowed probes must not be counted as datagrams without a route either.
  EXPECT_EQ((*mux)->unroutedCount(), 0u);
  (*mux)->close();
  (*sender)->close();
}

}  // namespace
}  // namespace ambrel
