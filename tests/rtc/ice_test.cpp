#include "rtc/ice/ice_agent.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "harness_util.h"
#include "rtc_test_util.h"
#include "support/test_support.h"
#include "tiny_stun_server.h"

extern "C" char** environ;

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::Coturn;
using testing::FakeClock;
using testing::onLoop;
using testing::openMux;
using testing::runUntil;
using testing::settle;
using testing::stepUntil;
using testing::TinyStunServer;

// One agent on its own mux, with what its callbacks saw.
struct Side {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<IceAgent> agent;
  std::mutex mu;
  std::vector<IceState> states;
  std::vector<std::string> data;
  std::atomic<bool> gathered{false};

  // On the given clock's mux; none: the steady clock.
  explicit Side(IceRole role, IceOptions o = {}, std::shared_ptr<MuxClock> clock = nullptr) {
    mux = clock ? openMux(std::move(clock)) : openMux();
    if (o.hostAddresses.empty()) o.hostAddresses = {"127.0.0.1"};
    agent = std::make_shared<IceAgent>(mux, o, role);
    agent->onStateChange([this](IceState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    });
    onLoop(*mux, [&] {
      agent->onData([this](std::string_view d) {
        std::lock_guard l(mu);
        data.emplace_back(d);
      });
      agent->onGatheringComplete([this] { gathered = true; });
      agent->start();
    });
  }
  ~Side() {
    onLoop(*mux, [&] { agent->close(); });
    mux->close();
  }
  std::vector<IceCandidate> candidates() {
    return onLoop(*mux, [&] { return agent->localCandidates(); });
  }
  void setRemote(Side& other, std::vector<IceCandidate> cands) {
    std::string u = other.agent->localUfrag(), p = other.agent->localPwd();
    onLoop(*mux, [&] { agent->setRemote(u, p, cands); });
  }
  IceState state() {
    return onLoop(*mux, [&] { return agent->state(); });
  }
  // Connected or completed: a pair is selected and working.
  bool up() {
    auto s = state();
    return s == IceState::Connected || s == IceState::Completed;
  }
  std::vector<IceState> seen() {
    std::lock_guard l(mu);
    return states;
  }
  bool saw(IceState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  size_t dataCount() {
    std::lock_guard l(mu);
    return data.size();
  }
};

void connect(Side& a, Side& b, bool bKnowsA = true) {
  auto ca = a.candidates();
  auto cb = b.candidates();
  ASSERT_FALSE(ca.empty());
  b.setRemote(a, bKnowsA ? ca : std::vector<IceCandidate>{});
  a.setRemote(b, cb);
}

TEST(IceAgent, HostCandidatesAndImmediateGathering) {
  Side s(IceRole::Controlled);
  // No STUN servers: gathering is complete as soon as it starts.
  EXPECT_TRUE(s.gathered.load());
  auto c = s.candidates();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].type, "host");
  EXPECT_EQ(c[0].address, "127.0.0.1");
  EXPECT_EQ(c[0].port, s.mux->port());
  EXPECT_EQ(c[0].transport, "udp");
}

TEST(IceAgent, ExternalAddressIsServerReflexive) {
  IceOptions o;
  o.externalIp = "203.0.113.9";
  Side s(IceRole::Controlled, o);
  auto c = s.candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].type, "srflx");
  EXPECT_EQ(c[1].address, "203.0.113.9");
  EXPECT_EQ(c[1].port, s.mux->port());
  EXPECT_EQ(c[1].relatedAddress, "127.0.0.1");
  EXPECT_LT(c[1].priority, c[0].priority);
}

TEST(IceAgent, InterfaceAddressesSkipLoopbackWhenOthersExist) {
  auto withLoop = interfaceAddresses(true, true);
  auto without = interfaceAddresses(false, true);
  ASSERT_FALSE(withLoop.empty());
  bool othersExist = std::any_of(withLoop.begin(), withLoop.end(), [](const auto& a) { return !a.isLoopback(); });
  for (const auto& a : without) {
    EXPECT_FALSE(a.isLinkLocal());
    if (othersExist) {
      EXPECT_FALSE(a.isLoopback()) << a.ip();
    }
  }
}

TEST(IceAgent, ControllingAndControlledConnectAndCarryData) {
  Side a(IceRole::Controlling), b(IceRole::Controlled);
  connect(a, b);
  ASSERT_TRUE(waitFor([&] { return a.up() && b.up(); }, 10s));
  EXPECT_TRUE(a.saw(IceState::Checking));
  EXPECT_EQ(a.agent->selectedRemote()->port(), b.mux->port());
  EXPECT_EQ(b.agent->selectedRemote()->port(), a.mux->port());
  // Non-STUN datagrams reach the other side's data callback, both ways.
  ASSERT_TRUE(a.agent->send(std::string("\x17hello", 6)));
  ASSERT_TRUE(b.agent->send(std::string("\x17world", 6)));
  EXPECT_TRUE(waitFor([&] { return a.dataCount() == 1 && b.dataCount() == 1; }, 5s));
  // Both sides measured the round trip of their checks (loopback: short).
  for (Side* s : {&a, &b}) {
    auto rtt = onLoop(*s->mux, [&] { return s->agent->shortestRoundTrip(); });
    ASSERT_TRUE(rtt.has_value());
    EXPECT_LT(*rtt, 500ms);
  }
}

// The controlled side starts using a pair as soon as checks have worked on
// it both ways, without waiting for the nomination (a round trip later);
// here the nominations never arrive at all.
TEST(IceAgent, ControlledSideUsesAWorkingPairBeforeItIsNominated) {
  Side a(IceRole::Controlling), b(IceRole::Controlled);
  std::atomic<int> nominationsLost{0};
  b.mux->setPacketFilter([&](std::string_view d, const SocketAddress&) {
    auto m = stun::parse(d);
    if (m && m->messageClass() == stun::MessageClass::Request && m->useCandidate()) {
      ++nominationsLost;
      return true;
    }
    return false;
  });
  connect(a, b);
  ASSERT_TRUE(waitFor([&] { return b.up(); }, 10s));
  EXPECT_EQ(b.agent->selectedRemote()->port(), a.mux->port());
  ASSERT_TRUE(b.agent->send(std::string("\x17" "early", 6)));
  EXPECT_TRUE(waitFor([&] { return a.dataCount() == 1; }, 5s));
  EXPECT_FALSE(b.saw(IceState::Completed));  // not nominated: not complete
  b.mux->setPacketFilter(nullptr);
}

// The controlled side checks as soon as it has the offer, before the remote
// has its answer; those checks go unanswered (here: lost) and their
// retransmissions back off. Once the remote's own check arrives, a fresh
// check goes out at once instead of when the backed-off one comes due: with
// the clock standing still from then on, only that fresh check can connect.
TEST(IceAgent, AChecksArrivalRenewsACheckStillOut) {
  auto clock = std::make_shared<FakeClock>();
  Side a(IceRole::Controlling, {}, clock), b(IceRole::Controlled, {}, clock);
  std::mutex mu;
  std::set<std::string> early;  // transactions b started before a had b's description
  std::atomic<bool> aKnowsB{false};
  a.mux->setPacketFilter([&](std::string_view d, const SocketAddress&) {
    auto m = stun::parse(d);
    if (!m || m->messageClass() != stun::MessageClass::Request) return false;
    std::lock_guard l(mu);
    const std::string tid = stun::transactionKey(m->transactionId());
    if (!aKnowsB) early.insert(tid);
    return early.count(tid) > 0;  // lost, retransmissions too
  });
  auto earlyCount = [&] {
    std::lock_guard l(mu);
    return early.size();
  };
  b.setRemote(a, a.candidates());
  // b's first check, and its first resending 100 ms later (lost too); the
  // next is 200 ms after that, and the clock stops short of it.
  ASSERT_TRUE(waitFor([&] { return earlyCount() == 1; }, 5s));
  testing::step(*clock, 100ms, *a.mux, *b.mux);
  testing::step(*clock, 150ms, *a.mux, *b.mux);
  aKnowsB = true;
  a.setRemote(b, b.candidates());
  EXPECT_TRUE(waitFor([&] { return a.up() && b.up(); }, 5s))
      << iceStateName(a.state()) << " / " << iceStateName(b.state());
  EXPECT_EQ(earlyCount(), 1u);  // one transaction, resent
  a.mux->setPacketFilter(nullptr);
}

TEST(IceAgent, LearnsPeerReflexiveAddressFromChecks) {
  // The controlled side gets only an mDNS name it cannot resolve, as browsers
  // send; the other side's checks teach it the address.
  Side a(IceRole::Controlling), b(IceRole::Controlled);
  IceCandidate mdns;
  mdns.foundation = "1";
  mdns.transport = "udp";
  mdns.priority = 2113937151;
  mdns.address = "3c7a3f2e-1b2c-4d5e-8f90-123456789abc.local";
  mdns.port = a.mux->port();
  mdns.type = "host";
  b.setRemote(a, {mdns});
  a.setRemote(b, b.candidates());
  ASSERT_TRUE(waitFor([&] { return a.up() && b.up(); }, 10s));
  EXPECT_EQ(b.agent->selectedRemote()->toString(), "127.0.0.1:" + std::to_string(a.mux->port()));
}

TEST(IceAgent, RoleConflictIsResolved) {
  // Both sides think they control (and then both that they are controlled):
  // the tie-breakers settle it and the pair still connects.
  for (auto role : {IceRole::Controlling, IceRole::Controlled}) {
    Side a(role), b(role);
    connect(a, b);
    ASSERT_TRUE(waitFor([&] { return a.up() && b.up(); }, 10s))
        << (role == IceRole::Controlling ? "both controlling" : "both controlled");
    auto ra = onLoop(*a.mux, [&] { return a.agent->role(); });
    auto rb = onLoop(*b.mux, [&] { return b.agent->role(); });
    EXPECT_NE(ra, rb);
  }
}

// Counts the STUN messages of one class and kind a mux receives, before its
// endpoints see them (on the loop thread: what a test reads after a task
// posted to that loop has run includes their effect).
struct StunCounter {
  std::atomic<int> count{0};
  void watch(UdpMux& mux, stun::MessageClass cls, bool onlyNominations = false) {
    mux.setPacketFilter([this, cls, onlyNominations](std::string_view d, const SocketAddress&) {
      auto m = stun::parse(d);
      if (m && m->messageClass() == cls && (!onlyNominations || m->useCandidate())) ++count;
      return false;
    });
  }
};

// What one side hears, seen before its endpoints do: answers to its own
// checks, and when (on the clock) it last heard anything. A deaf side drops
// everything.
struct Hearing {
  std::mutex mu;
  int answers = 0;
  MuxClock::time_point last{};
  bool deaf = false;

  void watch(UdpMux& mux, const MuxClock& clock) {
    mux.setPacketFilter([this, &clock](std::string_view d, const SocketAddress&) {
      std::lock_guard l(mu);
      if (deaf) return true;
      last = clock.now();
      auto m = stun::parse(d);
      if (m && m->messageClass() == stun::MessageClass::Success) ++answers;
      return false;
    });
  }
  int answerCount() {
    std::lock_guard l(mu);
    return answers;
  }
  void setDeaf(bool d) {
    std::lock_guard l(mu);
    deaf = d;
  }
  MuxClock::duration silentFor(const MuxClock& clock) {
    std::lock_guard l(mu);
    return clock.now() - last;
  }
};

// How late a timeout may be seen: the next idle round of checks (250 ms),
// and a datagram read just as the clock was stepped (10 ms).
constexpr auto kRoundSlack = 250ms + 10ms;

TEST(IceAgent, WrongPasswordNeverConnects) {
  StunCounter checksAtA;
  auto clock = std::make_shared<FakeClock>();
  Side a(IceRole::Controlling, {}, clock), b(IceRole::Controlled, {}, clock);
  checksAtA.watch(*a.mux, stun::MessageClass::Request);
  auto ca = a.candidates();
  auto cb = b.candidates();
  std::string u = a.agent->localUfrag();
  onLoop(*b.mux, [&] { b.agent->setRemote(u, "wrong-password-0123456789", ca); });
  a.setRemote(b, cb);
  // The side with the right password sees its own checks answered; the side
  // whose checks carry the wrong key never gets an answer: several of its
  // checks (resent after 100, 200, 400 ms) have been turned away, and it is
  // still checking.
  ASSERT_TRUE(runUntil(*clock, 10s, [&] { return a.up(); }, *a.mux, *b.mux));
  ASSERT_TRUE(stepUntil(*clock, 10ms, 10s, [&] { return checksAtA.count >= 3; }, *a.mux, *b.mux));
  EXPECT_EQ(b.state(), IceState::Checking);
  EXPECT_FALSE(b.agent->selectedRemote());
  a.mux->setPacketFilter(nullptr);
}

// Consent answered every idle round (250 ms) keeps a connection up past the
// 300 ms it may be silent; once the other side is gone it is disconnected
// after 300 ms of silence and failed after 900 ms, each by the next round.
TEST(IceAgent, DisconnectedThenFailedWithoutTraffic) {
  IceOptions o;
  o.keepaliveInterval = 50ms;
  o.disconnectedTimeout = 300ms;
  o.failedTimeout = 900ms;
  auto clock = std::make_shared<FakeClock>();
  Hearing atB;
  auto a = std::make_unique<Side>(IceRole::Controlling, IceOptions{}, clock);
  Side b(IceRole::Controlled, o, clock);
  connect(*a, b);
  ASSERT_TRUE(runUntil(*clock, 10s, [&] { return b.state() == IceState::Completed; }, *a->mux, *b.mux));
  atB.watch(*b.mux, *clock);
  for (int i = 1; i <= 5; i++) {
    testing::step(*clock, 250ms, *a->mux, *b.mux);
    ASSERT_TRUE(waitFor([&] { return atB.answerCount() >= i; }, 5s)) << "round " << i;
  }
  EXPECT_EQ(b.state(), IceState::Completed);
  EXPECT_FALSE(b.saw(IceState::Disconnected));
  a.reset();  // the other side goes silent
  for (auto [state, after] : {std::pair{IceState::Disconnected, MuxClock::duration(300ms)},
                              std::pair{IceState::Failed, MuxClock::duration(900ms)}}) {
    ASSERT_TRUE(stepUntil(*clock, 10ms, 5s, [&] { return b.saw(state); }, *b.mux)) << iceStateName(state);
    EXPECT_GE(atB.silentFor(*clock), after) << iceStateName(state);
    EXPECT_LE(atB.silentFor(*clock), after + kRoundSlack) << iceStateName(state);
  }
  EXPECT_EQ(b.state(), IceState::Failed);
}

TEST(IceAgent, CompletedOnceTheNominatedPairWorks) {
  // With the other side's candidates, and with only an mDNS name (the
  // nomination then reaches the controlled side before its own check on that
  // pair has succeeded).
  for (bool knows : {true, false}) {
    StunCounter nominationsAtB;
    IceOptions o;
    o.keepaliveInterval = 50ms;
    auto clock = std::make_shared<FakeClock>();
    Side a(IceRole::Controlling, o, clock), b(IceRole::Controlled, o, clock);
    connect(a, b, knows);
    ASSERT_TRUE(runUntil(*clock, 10s, [&] { return a.state() == IceState::Completed && b.state() == IceState::Completed; },
                         *a.mux, *b.mux))
        << (knows ? "with candidates" : "peer-reflexive");
    EXPECT_EQ(b.seen(), (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Completed}));
    EXPECT_EQ(a.seen(), (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Completed}));
    // Consent checks (which carry USE-CANDIDATE again) keep it completed.
    nominationsAtB.watch(*b.mux, stun::MessageClass::Request, /*onlyNominations=*/true);
    ASSERT_TRUE(stepUntil(*clock, 50ms, 10s, [&] { return nominationsAtB.count >= 3; }, *a.mux, *b.mux));
    EXPECT_EQ(b.state(), IceState::Completed);
    EXPECT_EQ(b.seen().size(), 3u);
    b.mux->setPacketFilter(nullptr);
    ASSERT_TRUE(a.agent->send(std::string("\x17") + "data"));
    EXPECT_TRUE(waitFor([&] { return b.dataCount() == 1; }, 5s));
  }
}

TEST(IceAgent, CompletedGoesDisconnectedWhenConsentLapsesAndBackWhenItReturns) {
  IceOptions o;
  o.keepaliveInterval = 50ms;
  o.disconnectedTimeout = 300ms;
  o.failedTimeout = 10s;
  auto clock = std::make_shared<FakeClock>();
  Hearing atB;
  Side a(IceRole::Controlling, o, clock), b(IceRole::Controlled, o, clock);
  connect(a, b);
  ASSERT_TRUE(runUntil(*clock, 10s, [&] { return b.state() == IceState::Completed; }, *a.mux, *b.mux));
  atB.watch(*b.mux, *clock);
  testing::step(*clock, 250ms, *a.mux, *b.mux);
  ASSERT_TRUE(waitFor([&] { return atB.answerCount() >= 1; }, 5s));
  // b stops hearing a (its socket drops everything), so consent lapses.
  atB.setDeaf(true);
  ASSERT_TRUE(stepUntil(*clock, 10ms, 5s, [&] { return b.state() == IceState::Disconnected; }, *a.mux, *b.mux));
  EXPECT_GE(atB.silentFor(*clock), 300ms);
  EXPECT_LE(atB.silentFor(*clock), 300ms + kRoundSlack);
  atB.setDeaf(false);
  // The next consent check (b's or a's) gets through: back to completed.
  ASSERT_TRUE(runUntil(*clock, 10s, [&] { return b.state() == IceState::Completed; }, *a.mux, *b.mux));
  auto s = b.seen();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], IceState::Disconnected);
  EXPECT_FALSE(b.saw(IceState::Failed));
}

// Checking fails once the failed timeout has passed without a working pair,
// not before.
TEST(IceAgent, FailsWhenNothingAnswers) {
  IceOptions o;
  o.failedTimeout = 400ms;
  auto clock = std::make_shared<FakeClock>();
  Side b(IceRole::Controlled, o, clock);
  IceCandidate nowhere;
  nowhere.foundation = "1";
  nowhere.transport = "udp";
  nowhere.priority = 1;
  nowhere.address = "127.0.0.1";
  nowhere.port = 9;  // discard: nothing answers
  nowhere.type = "host";
  onLoop(*b.mux, [&] { b.agent->setRemote("abcd", "0123456789012345678901", {nowhere}); });
  auto failed = stepUntil(*clock, 10ms, 5s, [&] { return b.state() == IceState::Failed; }, *b.mux);
  ASSERT_TRUE(failed);
  EXPECT_GE(*failed, 400ms);
  EXPECT_LE(*failed, 400ms + 30ms);  // by the next paced round
  EXPECT_EQ(b.seen(), (std::vector<IceState>{IceState::Checking, IceState::Failed}));
}

// A check no one answers is sent again after 100 ms, the wait doubling up to
// 1.6 s, seven sendings in all; then the pair is given up.
TEST(IceAgent, UnansweredChecksAreResentWithBackoff) {
  IceOptions o;
  o.failedTimeout = 60s;
  auto clock = std::make_shared<FakeClock>();
  Side b(IceRole::Controlled, o, clock);
  auto silent = openMux(clock);  // takes the checks and never answers
  std::mutex mu;
  std::vector<MuxClock::duration> sentAt;  // of each check, from setRemote on
  bool marker = false;
  const auto t0 = clock->now();
  silent->setPacketFilter([&](std::string_view d, const SocketAddress&) {
    std::lock_guard l(mu);
    auto m = stun::parse(d);
    if (m && m->messageClass() == stun::MessageClass::Request) {
      sentAt.push_back(clock->now() - t0);
    } else if (d == "marker") {
      marker = true;
    }
    return true;
  });
  auto count = [&] {
    std::lock_guard l(mu);
    return sentAt.size();
  };
  IceCandidate c;
  c.foundation = "1";
  c.transport = "udp";
  c.priority = 1;
  c.address = "127.0.0.1";
  c.port = silent->port();
  c.type = "host";
  onLoop(*b.mux, [&] { b.agent->setRemote("abcd", "0123456789012345678901", {c}); });
  const std::vector<std::chrono::milliseconds> want = {0ms, 100ms, 300ms, 700ms, 1500ms, 3100ms, 4700ms};
  // Each sending arrives before the clock moves on, so the time it is
  // stamped with is the time it was sent.
  for (auto t = 0ms; t <= 8000ms; t += 10ms) {
    size_t due = size_t(std::count_if(want.begin(), want.end(), [&](auto w) { return w <= t; }));
    ASSERT_TRUE(waitFor([&] { return count() >= due; }, 5s)) << "at " << t.count() << " ms";
    testing::step(*clock, 10ms, *b.mux);
  }
  // A datagram sent after everything else: any further check arrived first.
  ASSERT_TRUE(onLoop(*b.mux, [&] { return bool(b.mux->sendTo("marker", *SocketAddress::parse("127.0.0.1", silent->port()))); }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(mu);
    return marker;
  }, 5s));
  std::lock_guard l(mu);
  ASSERT_EQ(sentAt.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // Sent on the first paced round (20 ms) at or after its time.
    EXPECT_GE(sentAt[i], want[i]) << "sending " << i + 1;
    EXPECT_LT(sentAt[i], want[i] + 20ms) << "sending " << i + 1;
  }
  silent->close();
}

// A check of a visitor's, signed with the agent's password, as from the
// visitor whose ufrag is `remoteUfrag`.
std::string checkFor(const IceAgent& to, const std::string& remoteUfrag, const stun::TransactionId& tid) {
  stun::Builder b(stun::kBindingRequest, tid);
  b.add(stun::kUsername, to.localUfrag() + ":" + remoteUfrag);
  b.addU32(stun::kPriority, 1862270975);
  b.addU64(stun::kIceControlling, 42);
  return b.finish(to.localPwd(), true);
}

// Checks that pass integrity route their source to the agent only when it
// is one of the agent's pairs, under the pair limit, and not already another
// agent's: a visitor (or one forging sources) can neither fill the socket's
// routes nor take another visit's traffic. The source then also gets no answer.
TEST(IceAgent, ChecksRouteOnlySourcesThatArePairsOfTheirOwn) {
  struct Case {
    const char* name;
    bool pairsFull;      // the agent already has as many pairs as it keeps
    bool otherHasIt;     // another agent on the socket holds the source
    bool routedHere;     // the source's data reaches the agent
  } cases[] = {
      {"a new source under the limit", false, false, true},
      {"a new source past the pair limit", true, false, false},
      {"a source another visit holds", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto node = openMux(clock);
    auto control = openMux(clock);  // the visitor's honest address
    auto source = openMux(clock);   // the source under test
    ASSERT_TRUE(node && control && source);
    IceOptions o;
    o.hostAddresses = {"127.0.0.1"};
    auto agent = std::make_shared<IceAgent>(node, o, IceRole::Controlled);
    auto other = std::make_shared<IceAgent>(node, o, IceRole::Controlled);
    std::mutex mu;
    std::vector<std::string> here, there;
    auto nodeAddr = *SocketAddress::parse("127.0.0.1", node->port());
    std::vector<IceCandidate> remote;
    auto candidate = [](uint16_t port) {
      IceCandidate k;
      k.foundation = "1";
      k.transport = "udp";
      k.priority = 2130706431;
      k.address = "127.0.0.1";
      k.port = port;
      k.type = "host";
      return k;
    };
    remote.push_back(candidate(control->port()));
    // Candidates on ports where no visitor is: the agent checks them in
    // vain, and they fill its pairs.
    for (uint16_t i = 1; c.pairsFull && remote.size() < 64; i++) remote.push_back(candidate(uint16_t(20000 + i)));
    onLoop(*node, [&] {
      agent->onData([&](std::string_view d) {
        std::lock_guard l(mu);
        here.emplace_back(d);
      });
      other->onData([&](std::string_view d) {
        std::lock_guard l(mu);
        there.emplace_back(d);
      });
      agent->start();
      other->start();
      agent->setRemote("visitor", "visitor-password-0123456789", remote);
      other->setRemote("stranger", "stranger-password-0123456789", {});
    });
    auto seen = [&](const std::vector<std::string>& v, const std::string& what) {
      std::lock_guard l(mu);
      return std::find(v.begin(), v.end(), what) != v.end();
    };
    // Answers to the source's check to the agent.
    auto tid = stun::newTransactionId();
    std::atomic<int> answers{0};
    source->setPacketFilter([&](std::string_view d, const SocketAddress&) {
      auto m = stun::parse(d);
      if (m && m->messageClass() == stun::MessageClass::Success && m->transactionId() == tid) ++answers;
      return false;
    });
    if (c.otherHasIt) {
      ASSERT_TRUE(source->sendTo(checkFor(*other, "stranger", stun::newTransactionId()), nodeAddr));
      ASSERT_TRUE(source->sendTo("to the stranger", nodeAddr));
      ASSERT_TRUE(waitFor([&] { return seen(there, "to the stranger"); }, 5s));
    }
    ASSERT_TRUE(control->sendTo(checkFor(*agent, "visitor", stun::newTransactionId()), nodeAddr));

    ASSERT_TRUE(source->sendTo(checkFor(*agent, "visitor", tid), nodeAddr));
    ASSERT_TRUE(source->sendTo("from the source", nodeAddr));
    // The honest address's data, sent after, marks that the above was read.
    ASSERT_TRUE(control->sendTo("marker", nodeAddr));
    ASSERT_TRUE(waitFor([&] { return seen(here, "marker"); }, 5s));
    settle(*node);
    settle(*source);
    EXPECT_EQ(seen(here, "from the source"), c.routedHere);
    EXPECT_EQ(answers.load() > 0, c.routedHere);
    EXPECT_EQ(seen(there, "from the source"), c.otherHasIt);
    if (!c.routedHere && !c.otherHasIt) {
      EXPECT_GE(node->unroutedCount(), 1u);
    }
    onLoop(*node, [&] {
      agent->close();
      other->close();
    });
    source->setPacketFilter(nullptr);
    for (auto* m : {&node, &control, &source}) (*m)->close();
  }
}

TEST(IceAgent, GathersServerReflexiveFromStunServer) {
  TinyStunServer server(true, "203.0.113.77:41000");
  TinyStunServer same(true);
  IceOptions o;
  o.stunServers = {server.url(), same.url(), "stun:bad url"};
  auto start = std::chrono::steady_clock::now();
  Side s(IceRole::Controlled, o);
  ASSERT_TRUE(waitFor([&] { return s.gathered.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto c = s.candidates();
  // The second server sees the host address itself: no duplicate for it.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].type, "srflx");
  EXPECT_EQ(c[1].address, "203.0.113.77");
  EXPECT_EQ(c[1].port, 41000);
  EXPECT_EQ(c[1].relatedAddress, "127.0.0.1");
  EXPECT_GE(server.requests(), 1);
  EXPECT_GE(same.requests(), 1);
}

// A server that never answers is asked again (after 250 ms) and given up
// after the STUN wait; gathering then completes, not before.
TEST(IceAgent, GatheringEndsWhenStunServerIsSilent) {
  TinyStunServer silent(false);
  IceOptions o;
  o.stunServers = {silent.url()};
  o.stunTimeout = 600ms;
  auto clock = std::make_shared<FakeClock>();
  Side s(IceRole::Controlled, o, clock);
  EXPECT_FALSE(s.gathered.load());
  auto took = stepUntil(*clock, 10ms, 5s, [&] { return s.gathered.load(); }, *s.mux);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 600ms);
  EXPECT_LE(*took, 600ms + 30ms);
  EXPECT_TRUE(waitFor([&] { return silent.requests() >= 2; }, 5s));  // asked again
}

// A port on loopback where nothing listens: datagrams to it are refused
// with ICMP port unreachable.
uint16_t refusingPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A server that refuses (nothing on its port) ends its part of gathering at
// once instead of after the whole STUN wait, here a minute; a server that
// answers beside it still gives its candidate.
TEST(IceAgent, GatheringDoesNotWaitForARefusingStunServer) {
  TinyStunServer answering(true, "203.0.113.77:41000");
  for (bool withAnswering : {false, true}) {
    SCOPED_TRACE(withAnswering ? "beside an answering server" : "alone");
    IceOptions o;
    o.stunServers = {"stun:127.0.0.1:" + std::to_string(refusingPort())};
    if (withAnswering) o.stunServers.push_back(answering.url());
    o.stunTimeout = 60s;
    o.gatheringTimeout = 60s;
    Side s(IceRole::Controlled, o);
    ASSERT_TRUE(waitFor([&] { return s.gathered.load(); }, 20s));
    auto c = s.candidates();
    ASSERT_EQ(c.size(), withAnswering ? 2u : 1u);
    if (withAnswering) {
      EXPECT_EQ(c[1].address, "203.0.113.77");
    }
  }
}

TEST(IceAgent, NoWaitForServersOfAFamilyWithoutHostAddress) {
  // Only an IPv4 host address: an IPv6 STUN server can't map anything for
  // us, so gathering does not wait for it.
  IceOptions o;
  o.stunServers = {"stun:[::1]:3478"};
  o.stunTimeout = 5s;
  Side s(IceRole::Controlled, o);
  EXPECT_TRUE(s.gathered.load());
}

TEST(IceAgent, ServerReflexiveFromCoturn) {
  // Our host candidate is 127.0.0.2 while the server sees us coming from
  // 127.0.0.1, as a NAT would show: that address becomes a srflx candidate.
  auto probe = openMux();
  uint16_t port = probe->port();  // a free port number for the server
  probe->close();
  Coturn server(port);
  if (!server.running()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  IceOptions o;
  o.hostAddresses = {"127.0.0.2"};
  o.stunServers = {server.url()};
  o.stunTimeout = 500ms;
  std::vector<IceCandidate> found;
  ASSERT_TRUE(waitFor([&] {  // the server needs a moment to start
    Side s(IceRole::Controlled, o);
    if (!waitFor([&] { return s.gathered.load(); }, 5s)) return false;
    found = s.candidates();
    return found.size() == 2;
  }, 20s, 10ms));
  EXPECT_EQ(found[1].type, "srflx");
  EXPECT_EQ(found[1].address, "127.0.0.1");
  EXPECT_EQ(found[1].relatedAddress, "127.0.0.2");
}

}  // namespace
}  // namespace ambrel::rtc
