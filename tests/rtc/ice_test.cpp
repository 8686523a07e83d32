#include "rtc/ice_agent.h"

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

#include "harness_util.h"
#include "rtc_test_util.h"
#include "support/test_support.h"

extern "C" char** environ;

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::Coturn;
using testing::onLoop;
using testing::openMux;

// One agent on its own mux, with what its callbacks saw.
struct Side {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<IceAgent> agent;
  std::mutex mu;
  std::vector<IceState> states;
  std::vector<std::string> data;
  std::atomic<bool> gathered{false};

  Side(IceRole role, IceOptions o = {}) {
    mux = openMux();
    if (o.hostAddresses.empty()) o.hostAddresses = {"127.0.0.1"};
    agent = std::make_shared<IceAgent>(mux, o, role);
    IceAgent::Callbacks cb;
    cb.onStateChange = [this](IceState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    };
    cb.onData = [this](std::string_view d, const SocketAddress&) {
      std::lock_guard l(mu);
      data.emplace_back(d);
    };
    cb.onGatheringComplete = [this] { gathered = true; };
    onLoop(*mux, [&] {
      agent->setCallbacks(cb);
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
// check goes out at once instead of when the backed-off one comes due
// (seconds here, as every sending of the early transaction is lost).
TEST(IceAgent, AChecksArrivalRenewsACheckStillOut) {
  Side a(IceRole::Controlling), b(IceRole::Controlled);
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
  b.setRemote(a, a.candidates());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(mu);
    return !early.empty();
  }, 5s));
  aKnowsB = true;
  a.setRemote(b, b.candidates());
  EXPECT_TRUE(waitFor([&] { return a.up() && b.up(); }, 3s));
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

TEST(IceAgent, WrongPasswordNeverConnects) {
  StunCounter checksAtA;
  Side a(IceRole::Controlling), b(IceRole::Controlled);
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
  ASSERT_TRUE(waitFor([&] { return a.up() && checksAtA.count >= 3; }, 10s));
  EXPECT_EQ(b.state(), IceState::Checking);
  EXPECT_FALSE(b.agent->selectedRemote());
  a.mux->setPacketFilter(nullptr);
}

TEST(IceAgent, DisconnectedThenFailedWithoutTraffic) {
  IceOptions o;
  o.keepaliveInterval = 50ms;
  o.disconnectedTimeout = 300ms;
  o.failedTimeout = 900ms;
  StunCounter consentAnswers;
  auto a = std::make_unique<Side>(IceRole::Controlling);
  Side b(IceRole::Controlled, o);
  connect(*a, b);
  ASSERT_TRUE(waitFor([&] { return b.state() == IceState::Completed; }, 10s));
  // Consent keeps it up while the other side answers: answers to checks
  // every 50 ms for longer than the 300 ms that would make it disconnected.
  consentAnswers.watch(*b.mux, stun::MessageClass::Success);
  ASSERT_TRUE(waitFor([&] { return consentAnswers.count >= 8; }, 10s));
  EXPECT_EQ(b.state(), IceState::Completed);
  EXPECT_FALSE(b.saw(IceState::Disconnected));
  b.mux->setPacketFilter(nullptr);
  a.reset();  // the other side goes silent
  EXPECT_TRUE(waitFor([&] { return b.saw(IceState::Disconnected); }, 5s));
  EXPECT_TRUE(waitFor([&] { return b.state() == IceState::Failed; }, 5s));
}

TEST(IceAgent, CompletedOnceTheNominatedPairWorks) {
  // With the other side's candidates, and with only an mDNS name (the
  // nomination then reaches the controlled side before its own check on that
  // pair has succeeded).
  for (bool knows : {true, false}) {
    StunCounter nominationsAtB;
    IceOptions o;
    o.keepaliveInterval = 50ms;
    Side a(IceRole::Controlling, o), b(IceRole::Controlled, o);
    connect(a, b, knows);
    ASSERT_TRUE(waitFor([&] { return a.state() == IceState::Completed && b.state() == IceState::Completed; }, 10s))
        << (knows ? "with candidates" : "peer-reflexive");
    EXPECT_EQ(b.seen(), (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Completed}));
    EXPECT_EQ(a.seen(), (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Completed}));
    // Consent checks (which carry USE-CANDIDATE again) keep it completed.
    nominationsAtB.watch(*b.mux, stun::MessageClass::Request, /*onlyNominations=*/true);
    ASSERT_TRUE(waitFor([&] { return nominationsAtB.count >= 3; }, 10s));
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
  Side a(IceRole::Controlling, o), b(IceRole::Controlled, o);
  connect(a, b);
  ASSERT_TRUE(waitFor([&] { return b.state() == IceState::Completed; }, 10s));
  // b stops hearing a (its socket drops everything), so consent lapses.
  std::atomic<bool> drop{true};
  b.mux->setPacketFilter([&drop](std::string_view, const SocketAddress&) { return drop.load(); });
  ASSERT_TRUE(waitFor([&] { return b.state() == IceState::Disconnected; }, 5s));
  drop = false;
  ASSERT_TRUE(waitFor([&] { return b.state() == IceState::Completed; }, 5s));
  auto s = b.seen();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], IceState::Disconnected);
  b.mux->setPacketFilter(nullptr);
}

TEST(IceAgent, FailsWhenNothingAnswers) {
  IceOptions o;
  o.failedTimeout = 400ms;
  Side b(IceRole::Controlled, o);
  IceCandidate nowhere;
  nowhere.foundation = "1";
  nowhere.transport = "udp";
  nowhere.priority = 1;
  nowhere.address = "127.0.0.1";
  nowhere.port = 9;  // discard: nothing answers
  nowhere.type = "host";
  onLoop(*b.mux, [&] { b.agent->setRemote("abcd", "0123456789012345678901", {nowhere}); });
  EXPECT_TRUE(waitFor([&] { return b.state() == IceState::Failed; }, 5s));
}

// A minimal STUN server on loopback: answers Binding requests with the
// sender's address, or stays silent.
class TinyStunServer {
 public:
  explicit TinyStunServer(bool answer, std::string mapped = "") : answer_(answer), mapped_(std::move(mapped)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[1500];
      while (!stop_) {
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        requests_++;
        auto m = stun::parse(std::string_view(buf, size_t(n)));
        if (!m || !answer_) continue;
        auto addr = mapped_.empty() ? SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), fl)
                                    : SocketAddress::parseHostPort(mapped_);
        auto resp = stun::Builder(stun::kBindingSuccess, m->transactionId()).addXorMappedAddress(*addr).finish();
        ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~TinyStunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  bool answer_;
  std::string mapped_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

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

TEST(IceAgent, GatheringEndsWhenStunServerIsSilent) {
  TinyStunServer silent(false);
  IceOptions o;
  o.stunServers = {silent.url()};
  o.stunTimeout = 600ms;
  Side s(IceRole::Controlled, o);
  EXPECT_FALSE(s.gathered.load());
  ASSERT_TRUE(waitFor([&] { return s.gathered.load(); }, 5s));
  EXPECT_GE(silent.requests(), 2);  // retransmitted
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
