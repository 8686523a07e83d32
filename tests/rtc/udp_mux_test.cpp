#include "rtc/ice/udp_mux.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/ice/ice_agent.h"
#include "fake_clock.h"
#include "rtc_test_util.h"
#include "support/test_support.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::FakeClock;
using testing::onLoop;
using testing::openMux;

struct Recorder : MuxEndpoint {
  std::mutex mu;
  std::vector<std::string> got;
  void receive(std::string_view data, const SocketAddress&) override {
    std::lock_guard lock(mu);
    got.emplace_back(data);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

SocketAddress loop(uint16_t port) { return *SocketAddress::parse("127.0.0.1", port); }

TEST(UdpMux, BindsRememberedPortOrFails) {
  auto a = openMux();
  ASSERT_TRUE(a);
  EXPECT_NE(a->port(), 0);
  EXPECT_TRUE(a->dualStack());
  UdpMux::Options o;
  o.port = a->port();
  auto b = UdpMux::open(o);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos) << b.error().message();
  uint16_t port = a->port();
  a->close();
  auto c = UdpMux::open(o);  // free again once closed
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->port(), port);
  (*c)->close();
}

TEST(UdpMux, RoutesByUfragTransactionAndAddress) {
  auto mux = openMux();
  auto sender = openMux();
  ASSERT_TRUE(mux && sender);
  auto byUfrag = std::make_shared<Recorder>();
  auto byTid = std::make_shared<Recorder>();
  auto byAddr = std::make_shared<Recorder>();
  mux->registerUfrag("abcd", byUfrag);
  auto tid = stun::newTransactionId();
  mux->registerTransaction(tid, byTid);
  mux->registerAddress(loop(sender->port()), byAddr);

  auto to = loop(mux->port());
  // A request for ufrag "abcd", a response to our transaction, DTLS bytes.
  ASSERT_TRUE(sender->sendTo(stun::Builder(stun::kBindingRequest, stun::newTransactionId()).add(stun::kUsername, "abcd:wxyz").finish("k"), to));
  ASSERT_TRUE(sender->sendTo(stun::Builder(stun::kBindingSuccess, tid).finish(), to));
  ASSERT_TRUE(sender->sendTo(std::string("\x16\xfe\xfd", 3), to));
  // A request for an unknown ufrag goes by address; an unknown response too.
  ASSERT_TRUE(sender->sendTo(stun::Builder(stun::kBindingRequest, stun::newTransactionId()).add(stun::kUsername, "zzzz:wxyz").finish("k"), to));
  EXPECT_TRUE(waitFor([&] { return byUfrag->count() == 1 && byTid->count() == 1 && byAddr->count() == 2; }, 5s));

  // An address stays with its endpoint while that is registered and alive.
  auto other = std::make_shared<Recorder>();
  EXPECT_FALSE(mux->registerAddress(loop(sender->port()), other));
  EXPECT_TRUE(mux->registerAddress(loop(sender->port()), byAddr));

  // Unregistered endpoints get nothing more; datagrams count as unrouted.
  mux->unregister(byAddr.get());
  ASSERT_TRUE(sender->sendTo("hello", to));
  EXPECT_TRUE(waitFor([&] { return mux->unroutedCount() == 1; }, 5s));
  EXPECT_EQ(byAddr->count(), 2u);
  EXPECT_TRUE(mux->registerAddress(loop(sender->port()), other));
  // One that has gone away leaves its addresses free.
  other.reset();
  EXPECT_TRUE(mux->registerAddress(loop(sender->port()), byAddr));
  mux->close();
  sender->close();
}

struct Thrower : MuxEndpoint {
  void receive(std::string_view, const SocketAddress&) override { throw std::runtime_error("endpoint broke"); }
};

// Work on the loop thread that throws (a task, a timer, a datagram's
// endpoint) is logged and the loop goes on serving everything else.
TEST(UdpMux, AThrowingCallbackIsLoggedAndTheLoopGoesOn) {
  auto sink = std::make_shared<MemorySink>();
  UdpMux::Options o;
  o.log = Logger(sink);
  auto opened = UdpMux::open(o);
  ASSERT_TRUE(opened);
  auto mux = *opened;
  auto sender = openMux();
  ASSERT_TRUE(sender);

  ASSERT_TRUE(mux->post([] { throw std::runtime_error("task broke"); }));
  ASSERT_NE(mux->addTimer(0ms, [] { throw 42; }), 0u);
  auto thrower = std::make_shared<Thrower>();
  auto recorder = std::make_shared<Recorder>();
  mux->registerAddress(loop(sender->port()), thrower);
  ASSERT_TRUE(sender->sendTo("first", loop(mux->port())));
  ASSERT_TRUE(waitFor([&] { return sink->contains("endpoint broke"); }, 5s)) << sink->text();
  // Later work and datagrams still run.
  mux->unregister(thrower.get());
  ASSERT_TRUE(mux->registerAddress(loop(sender->port()), recorder));
  ASSERT_TRUE(sender->sendTo("second", loop(mux->port())));
  EXPECT_TRUE(waitFor([&] { return recorder->count() == 1; }, 5s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(mux->post([&] { ran = true; }));
  EXPECT_TRUE(waitFor([&] { return ran.load(); }, 5s));
  for (const char* want : {"task broke", "unknown exception", "endpoint broke"}) {
    EXPECT_TRUE(sink->contains(want)) << want << "\n" << sink->text();
  }
  mux->close();
  sender->close();
}

// Runs the test's thread in a network namespace of its own until destroyed
// (the mux's socket, made meanwhile, stays in it).
class OwnNetwork {
 public:
  OwnNetwork() {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~OwnNetwork() {
    if (ok_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// A send buffer that stays full (the datagrams sit in a queue that drains at
// 8 bit/s, still charged to the socket) makes sending fail at once, counted:
// a sender never waits for room, so the loop thread (which sends for every
// connection) is never held up by one path that does not drain.
TEST(UdpMux, AFullSendBufferDropsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  OwnNetwork net;
  ASSERT_TRUE(net.ok()) << std::strerror(errno);
  for (const char* cmd : {"ip link set lo up",
                          "tc qdisc add dev lo root handle 1: htb default 10",
                          "tc class add dev lo parent 1: classid 1:10 htb rate 8bit ceil 8bit"}) {
    ASSERT_EQ(std::system(cmd), 0) << cmd;
  }
  UdpMux::Options o;
  o.socketBufferBytes = 4096;
  auto opened = UdpMux::open(o);
  ASSERT_TRUE(opened);
  auto mux = *opened;
  const auto to = loop(9);  // nothing needs to listen: the datagrams never leave the queue
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  ASSERT_TRUE(mux->post([&] {
    for (int i = 0; i < 100; ++i) {
      if (!mux->sendTo(std::string(1200, 'x'), to)) ++failed;
    }
    done = true;
  }));
  // A sender that waited for room would take seconds over these.
  EXPECT_TRUE(waitFor([&] { return done.load(); }, 3s));
  EXPECT_TRUE(waitFor([&] { return done.load(); }, 60s));
  EXPECT_GT(failed.load(), 80);
  EXPECT_EQ(mux->sendDropCount(), uint64_t(failed.load()));
  // The loop goes on with other work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(mux->post([&] { ran = true; }));
  EXPECT_TRUE(waitFor([&] { return ran.load(); }, 5s));
  mux->close();
}

TEST(UdpMux, PacketFilterTakesDatagramsFirst) {
  auto mux = openMux();
  auto sender = openMux();
  auto rec = std::make_shared<Recorder>();
  mux->registerAddress(loop(sender->port()), rec);
  std::atomic<int> probes{0};
  mux->setPacketFilter([&](std::string_view d, const SocketAddress&) {
    if (!d.starts_with("probe ")) return false;
    probes++;
    return true;
  });
  auto to = loop(mux->port());
  ASSERT_TRUE(sender->sendTo("probe 1", to));
  ASSERT_TRUE(sender->sendTo("other", to));
  EXPECT_TRUE(waitFor([&] { return probes == 1 && rec->count() == 1; }, 5s));
  EXPECT_EQ(rec->got[0], "other");
  mux->close();
  sender->close();
}

TEST(UdpMux, TimersRunInOrderAndCancel) {
  auto mux = openMux();
  std::mutex mu;
  std::vector<int> order;
  auto now = mux->now();
  mux->addTimer(now + 60ms, [&] { std::lock_guard l(mu); order.push_back(3); });
  auto cancelled = mux->addTimer(now + 20ms, [&] { std::lock_guard l(mu); order.push_back(99); });
  mux->addTimer(now + 10ms, [&] { std::lock_guard l(mu); order.push_back(1); });
  mux->addTimer(now + 30ms, [&] { std::lock_guard l(mu); order.push_back(2); });
  mux->cancelTimer(cancelled);
  EXPECT_TRUE(waitFor([&] { std::lock_guard l(mu); return order.size() == 3; }, 5s));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onLoop(*mux, [&] { return mux->onLoopThread(); }));
  EXPECT_FALSE(mux->onLoopThread());
  mux->close();
}

// On a stepped clock a timer runs when the clock reaches its time, not a
// step before; a timer set from a timer for a time already reached runs in
// the same step; a step past several runs them in their order.
TEST(UdpMux, TimersFollowASteppedClock) {
  auto clock = std::make_shared<FakeClock>();
  auto mux = testing::openMux(clock);
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard l(mu);
    order.push_back(n);
  };
  auto ran = [&] {
    std::lock_guard l(mu);
    return order;
  };
  const auto t0 = clock->now();
  mux->addTimer(t0 + 10ms, [&] {
    record(1);
    mux->addTimer(mux->now(), [&] { record(2); });
  });
  auto cancelled = mux->addTimer(t0 + 20ms, [&] { record(99); });
  mux->addTimer(50ms, [&] { record(4); });
  mux->addTimer(t0 + 30ms, [&] { record(3); });
  mux->cancelTimer(cancelled);

  struct Step {
    std::chrono::milliseconds by;
    std::vector<int> ranSoFar;
  } steps[] = {
      {0ms, {}},
      {9ms, {}},
      {1ms, {1, 2}},
      {19ms, {1, 2}},
      {100ms, {1, 2, 3, 4}},
  };
  auto at = 0ms;
  for (const auto& s : steps) {
    at += s.by;
    testing::step(*clock, s.by, *mux);
    EXPECT_EQ(ran(), s.ranSoFar) << "at " << at.count() << " ms";
  }
  // While the clock stands still a timer not yet due stays put.
  mux->addTimer(1ms, [&] { record(5); });
  testing::settle(*mux);
  EXPECT_EQ(ran(), (std::vector<int>{1, 2, 3, 4}));
  testing::step(*clock, 1ms, *mux);
  EXPECT_EQ(ran(), (std::vector<int>{1, 2, 3, 4, 5}));
  mux->close();
}

TEST(UdpMux, ClosingFromItsOwnThreadAndDroppingTheLastReference) {
  auto mux = openMux();
  std::atomic<bool> ran{false};
  // The last reference goes away inside a task on the loop thread.
  UdpMux* raw = mux.get();
  raw->post([m = std::move(mux), &ran]() mutable {
    m->close();
    m.reset();
    ran = true;
  });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }, 5s));
  // After close, posting and sending fail cleanly (checked on a fresh one).
  auto other = openMux();
  other->close();
  EXPECT_FALSE(other->post([] {}));
  EXPECT_FALSE(other->sendTo("x", loop(9)));
}

TEST(StunUrl, Forms) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  } good[] = {
      {"stun:stun.example.net:3478", "stun.example.net", 3478},
      {"stun:stun.example.net", "stun.example.net", 3478},
      {"stun.example.net", "stun.example.net", 3478},
      {"stun.example.net:19302", "stun.example.net", 19302},
      {"STUN:127.0.0.1:5000", "127.0.0.1", 5000},
      {"stun:[2001:db8::1]:3479", "2001:db8::1", 3479},
      {"stun:2001:db8::1", "2001:db8::1", 3478},
      {"stun:host:3478?transport=udp", "host", 3478},
  };
  for (const auto& c : good) {
    auto s = parseStunUrl(c.url);
    ASSERT_TRUE(s) << c.url;
    EXPECT_EQ(s->host, c.host) << c.url;
    EXPECT_EQ(s->port, c.port) << c.url;
  }
  for (const char* bad : {"", "stun:", "stun:host:0", "stun:host:70000", "stun:host:", "stun:host:x",
                          "stun:[::1", "stun:a b", "stun:user@host"}) {
    EXPECT_FALSE(parseStunUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace ambrel::rtc
