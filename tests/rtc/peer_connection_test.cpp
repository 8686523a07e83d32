// Our stack against itself over loopback: an offerer of our own (controlling
// ICE, data channels opened from its side) and the answering side as the
// node runs it.
#include "rtc/peer_connection.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/sctp/sctp_transport.h"
#include "fake_clock.h"
#include "rtc_test_util.h"
#include "support/test_support.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::openMux;

Configuration loopbackConfig() {
  Configuration c;
  c.hostAddresses = {"127.0.0.1"};
  return c;
}

// Records what a peer connection reports.
struct Watch {
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  std::vector<IceConnectionState> ice;
  std::vector<std::shared_ptr<DataChannel>> channels;

  void attach(PeerConnection& pc) {
    pc.onConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    });
    pc.onIceConnectionStateChange([this](IceConnectionState s) {
      std::lock_guard l(mu);
      ice.push_back(s);
    });
  }
  bool saw(PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// Collects messages of one channel.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  void attach(DataChannel& ch) {
    ch.onMessage([this](std::string data, bool binary) {
      std::lock_guard l(mu);
      got.emplace_back(std::move(data), binary);
    });
  }
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Answers an offer the way the node does and returns the full answer.
std::string answer(PeerConnection& pc, const std::string& offer) {
  auto st = pc.setRemoteDescription(offer);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  auto a = pc.createAnswer();
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  std::atomic<bool> gathered{false};
  pc.onGatheringComplete([&] { gathered = true; });
  EXPECT_TRUE(waitFor([&] { return gathered.load(); }, 10s));
  return pc.localDescription();
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<UdpMux> offerMux = openMux();
  std::shared_ptr<UdpMux> nodeMux = openMux();
  void TearDown() override {
    offerMux->close();
    nodeMux->close();
  }
};

TEST_F(PeerConnectionTest, OfferAnswerConnectAndExchangeMessages) {
  auto offerer = PeerConnection::create(offerMux, loopbackConfig());
  auto node = PeerConnection::create(nodeMux, loopbackConfig());
  ASSERT_TRUE(offerer && node);
  Watch ow, nw;
  ow.attach(**offerer);
  nw.attach(**node);
  std::shared_ptr<DataChannel> remoteCh;
  std::mutex chMu;
  Inbox atNode;
  (*node)->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    atNode.attach(*ch);
    // Echo everything back.
    std::weak_ptr<DataChannel> weak = ch;
    ch->onMessage([&, weak](std::string data, bool binary) {
      {
        std::lock_guard l(atNode.mu);
        atNode.got.emplace_back(data, binary);
      }
      if (auto c = weak.lock()) (void)c->send(data, binary);
    });
    std::lock_guard l(chMu);
    remoteCh = ch;
  });
  EXPECT_EQ((*node)->connectionState(), PeerConnectionState::New);
  EXPECT_STREQ(iceConnectionStateName((*node)->iceConnectionState()), "new");

  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  std::string ans = answer(**node, *offer);
  EXPECT_NE(ans.find("a=setup:active"), std::string::npos) << ans;
  EXPECT_NE(ans.find("a=candidate:"), std::string::npos) << ans;
  EXPECT_NE(ans.find("a=end-of-candidates"), std::string::npos) << ans;
  EXPECT_NE(ans.find("a=max-message-size:262144"), std::string::npos) << ans;
  ASSERT_TRUE((*offerer)->setRemoteDescription(ans));

  DataChannelInit init;
  init.label = "ambrel-fetch-v1";
  auto ch = (*offerer)->createDataChannel(init);
  ASSERT_TRUE(ch) << ch.error().message();
  Inbox atOfferer;
  atOfferer.attach(**ch);
  std::atomic<bool> open{false};
  (*ch)->onOpen([&] { open = true; });

  ASSERT_TRUE(waitFor([&] {
    return (*node)->connectionState() == PeerConnectionState::Connected &&
           (*offerer)->connectionState() == PeerConnectionState::Connected && open.load();
  }, 15s));
  EXPECT_TRUE(nw.saw(PeerConnectionState::Connecting));
  auto sel = (*node)->selectedRemoteAddress();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->toString(), "127.0.0.1:" + std::to_string(offerMux->port()));
  // The node is the controlled side: once the offerer's nomination has worked
  // and no check is left, its ICE is "completed".
  EXPECT_TRUE(waitFor([&] { return (*node)->iceConnectionState() == IceConnectionState::Completed; }, 5s));
  EXPECT_STREQ(iceConnectionStateName((*node)->iceConnectionState()), "completed");

  {
    std::lock_guard l(chMu);
    ASSERT_TRUE(remoteCh);
    EXPECT_EQ(remoteCh->label(), "ambrel-fetch-v1");
  }
  std::string big(262144, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
  ASSERT_TRUE((*ch)->sendText("{\"v\":1,\"type\":\"get\",\"path\":\"/\"}"));
  ASSERT_TRUE((*ch)->sendBinary(std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE((*ch)->sendText(""));
  ASSERT_TRUE((*ch)->sendBinary(big));
  ASSERT_TRUE(waitFor([&] { return atOfferer.size() == 4; }, 15s));
  std::unique_lock l(atOfferer.mu);
  EXPECT_EQ(atOfferer.got[0], std::make_pair(std::string("{\"v\":1,\"type\":\"get\",\"path\":\"/\"}"), false));
  EXPECT_EQ(atOfferer.got[1], std::make_pair(std::string("\x00\x01\x02", 3), true));
  EXPECT_EQ(atOfferer.got[2], std::make_pair(std::string(), false));
  EXPECT_EQ(atOfferer.got[3].first.size(), big.size());
  EXPECT_TRUE(atOfferer.got[3].first == big);
  l.unlock();
  // Both ends on this machine: the route is the loopback device's, and both
  // sides' SCTP packets grew to the most a browser takes.
  EXPECT_EQ((*node)->sctpPacketSize(), SctpTransport::kMaxPacketSize);
  EXPECT_EQ((*offerer)->sctpPacketSize(), SctpTransport::kMaxPacketSize);
  // close() waits: no callback runs after it (the watches go out of scope next).
  (*offerer)->close();
  (*node)->close();
}

// A transport layer that cannot be made ends the connection at once: the
// offer is refused with the layer's reason and the state goes to failed,
// for either layer; nothing is left waiting for a handshake.
TEST_F(PeerConnectionTest, ATransportThatCannotBeMadeFailsTheConnectionAtOnce) {
  for (const char* layer : {"dtls", "sctp"}) {
    SCOPED_TRACE(layer);
    auto offerer = PeerConnection::create(offerMux, loopbackConfig());
    ASSERT_TRUE(offerer);
    auto offer = (*offerer)->createOffer();
    ASSERT_TRUE(offer);
    Configuration c = loopbackConfig();
    c.transportFault = [layer](std::string_view which) -> Status {
      if (which == layer) return fail(std::string(which) + " out of resources", ErrorKind::Unavailable);
      return ok();
    };
    auto node = PeerConnection::create(nodeMux, c);
    ASSERT_TRUE(node);
    Watch nw;
    nw.attach(**node);
    auto st = (*node)->setRemoteDescription(*offer);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(std::string(layer) + " out of resources"), std::string::npos)
        << st.error().message();
    EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Failed);
    EXPECT_TRUE(nw.saw(PeerConnectionState::Failed));
    EXPECT_FALSE((*node)->createAnswer());
    DataChannelInit init;
    init.label = "x";
    EXPECT_FALSE((*node)->createDataChannel(init));
    (*node)->close();
    (*offerer)->close();
  }
}

// Callbacks that throw on the stack's threads are logged; the connection
// still connects, carries data and closes (close() returns: the teardown
// that runs the last callbacks completes).
TEST_F(PeerConnectionTest, ThrowingCallbacksAreLoggedAndChangeNothing) {
  auto sink = std::make_shared<MemorySink>();
  Configuration c = loopbackConfig();
  c.log = Logger(sink);
  auto offerer = PeerConnection::create(offerMux, loopbackConfig());
  auto node = PeerConnection::create(nodeMux, c);
  ASSERT_TRUE(offerer && node);
  std::atomic<int> states{0};
  (*node)->onConnectionStateChange([&](PeerConnectionState) {
    ++states;
    throw std::runtime_error("state handler broke");
  });
  (*node)->onIceConnectionStateChange([](IceConnectionState) { throw 7; });
  std::shared_ptr<DataChannel> theirs;
  std::mutex mu;
  (*node)->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    {
      std::lock_guard l(mu);
      theirs = ch;
    }
    throw std::runtime_error("channel handler broke");
  });
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer);
  std::string ans = answer(**node, *offer);
  ASSERT_TRUE((*offerer)->setRemoteDescription(ans));
  DataChannelInit init;
  init.label = "after-throws";
  auto ours = (*offerer)->createDataChannel(init);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(waitFor([&] { return (*ours)->state() == DataChannelState::Open; }, 10s));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(mu);
    return theirs != nullptr;
  }, 10s));
  EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Connected);
  auto closing = std::async(std::launch::async, [&] { (*node)->close(); });
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  closing.wait();
  for (const char* want : {"state handler broke", "channel handler broke", "unknown exception"}) {
    EXPECT_TRUE(sink->contains(want)) << want << "\n" << sink->text();
  }
  EXPECT_GE(states.load(), 2);  // connecting, connected, closed
  (*offerer)->close();
}

TEST(SctpPacketLimitTest, WhatFitsTheRouteAfterItsHeaders) {
  struct Case {
    size_t mtu;
    bool ipv4;
    size_t dtls;
    size_t want;
  } cases[] = {
      {65536, true, 37, SctpTransport::kMaxPacketSize},  // loopback: a browser's limit
      {1500, true, 37, 1435},                             // Ethernet, AES-GCM records
      {1500, false, 37, 1415},
      {1500, true, 29, 1443},  // ChaCha20-Poly1305 records
      {1280, false, 64, 1168},
      {60, true, 37, 0},
      {0, true, 37, 0},  // the kernel could not say
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largestSctpPacket(c.mtu, c.ipv4, c.dtls), c.want) << c.mtu << (c.ipv4 ? " v4 " : " v6 ") << c.dtls;
  }
}

TEST_F(PeerConnectionTest, ClosingOneSideClosesTheOther) {
  Watch nw;
  auto offerer = PeerConnection::create(offerMux, loopbackConfig());
  auto node = PeerConnection::create(nodeMux, loopbackConfig());
  nw.attach(**node);
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE((*offerer)->setRemoteDescription(answer(**node, *offer)));
  auto ch = (*offerer)->createDataChannel(DataChannelInit{.label = "x", .protocol = ""});
  ASSERT_TRUE(waitFor([&] { return (*node)->connectionState() == PeerConnectionState::Connected; }, 15s));
  (*offerer)->close();
  EXPECT_EQ((*offerer)->connectionState(), PeerConnectionState::Closed);
  EXPECT_TRUE(waitFor([&] { return nw.saw(PeerConnectionState::Closed); }, 10s));
  EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Closed);
  (*node)->close();
}

// When the visitor's datagrams stop coming (consent is no longer answered),
// the node's connection is disconnected once it has heard nothing for the
// disconnected timeout (5 s) and failed after the failed timeout (30 s),
// each by the next idle round of its checks (250 ms).
TEST(PeerConnectionClockTest, SilenceEndsAConnectionAfterTheConsentTimeouts) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto offerMux = testing::openMux(clock);
  auto nodeMux = testing::openMux(clock);
  std::mutex mu;
  bool drop = false;
  MuxClock::time_point lastHeard{};  // by the node, before it went deaf
  nodeMux->setPacketFilter([&](std::string_view, const SocketAddress&) {
    std::lock_guard l(mu);
    if (!drop) lastHeard = clock->now();
    return drop;
  });
  Watch nw;
  auto offerer = PeerConnection::create(offerMux, loopbackConfig());
  auto node = PeerConnection::create(nodeMux, loopbackConfig());
  ASSERT_TRUE(offerer && node);
  nw.attach(**node);
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE((*offerer)->setRemoteDescription(answer(**node, *offer)));
  auto ch = (*offerer)->createDataChannel(DataChannelInit{.label = "x", .protocol = ""});
  ASSERT_TRUE(testing::runUntil(*clock, 15s, [&] { return (*node)->connectionState() == PeerConnectionState::Connected; },
                                *offerMux, *nodeMux));
  {
    std::lock_guard l(mu);
    drop = true;
  }
  auto silentFor = [&] {
    std::lock_guard l(mu);
    return clock->now() - lastHeard;
  };
  // One step of slack: a datagram read just as the clock moved.
  constexpr auto kSlack = 250ms + 100ms + 10ms;
  for (auto [state, after] : {std::pair{PeerConnectionState::Disconnected, MuxClock::duration(5s)},
                              std::pair{PeerConnectionState::Failed, MuxClock::duration(30s)}}) {
    ASSERT_TRUE(testing::stepUntil(*clock, 100ms, 40s, [&] { return nw.saw(state); }, *nodeMux))
        << peerConnectionStateName(state);
    EXPECT_GE(silentFor(), after) << peerConnectionStateName(state);
    EXPECT_LE(silentFor(), after + kSlack) << peerConnectionStateName(state);
  }
  EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Failed);
  EXPECT_EQ((*node)->iceConnectionState(), IceConnectionState::Failed);
  (*node)->close();
  (*offerer)->close();
  offerMux->close();
  nodeMux->close();
}

TEST_F(PeerConnectionTest, RefusesBadDescriptionsAndCallsOutOfOrder) {
  auto node = PeerConnection::create(nodeMux, loopbackConfig());
  ASSERT_TRUE(node);
  auto a = (*node)->createAnswer();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("no remote offer"), std::string::npos);
  for (const char* bad : {"", "v=0\r\n", "garbage", "v=0\r\nm=audio 9 RTP/AVP 0\r\n"}) {
    auto st = (*node)->setRemoteDescription(bad);
    EXPECT_FALSE(st) << bad;
  }
  EXPECT_FALSE((*node)->createDataChannel(DataChannelInit{.label = "x", .protocol = ""}));
  EXPECT_EQ((*node)->localDescription(), "");

  // A good offer, once; a second remote description is refused.
  auto offerer = PeerConnection::create(offerMux, loopbackConfig());
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE((*node)->setRemoteDescription(*offer));
  EXPECT_FALSE((*node)->setRemoteDescription(*offer));
  EXPECT_FALSE((*node)->createOffer());
  // An answer may not leave the DTLS role open.
  std::string ans = *(*node)->createAnswer();
  auto pos = ans.find("a=setup:active");
  ASSERT_NE(pos, std::string::npos);
  ans.replace(pos, 14, "a=setup:actpass");
  EXPECT_FALSE((*offerer)->setRemoteDescription(ans));
  (*node)->close();
  (*offerer)->close();
  // After close, nothing more is accepted.
  EXPECT_FALSE((*node)->createAnswer());
}

TEST_F(PeerConnectionTest, CloseFromInsideCallbacksAndOtherThreads) {
  // The node closes the connection from inside its data channel callback.
  {
    std::atomic<bool> closedInside{false};
    Watch ow;
    auto offerer = PeerConnection::create(offerMux, loopbackConfig());
    auto node = PeerConnection::create(nodeMux, loopbackConfig());
    std::weak_ptr<PeerConnection> weakNode = *node;
    (*node)->onDataChannel([&, weakNode](std::shared_ptr<DataChannel>) {
      if (auto n = weakNode.lock()) n->close();
      closedInside = true;
    });
    ow.attach(**offerer);
    ASSERT_TRUE((*offerer)->setRemoteDescription(answer(**node, *(*offerer)->createOffer())));
    auto ch = (*offerer)->createDataChannel(DataChannelInit{.label = "x", .protocol = ""});
    ASSERT_TRUE(waitFor([&] { return closedInside.load(); }, 15s));
    EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Closed);
    EXPECT_TRUE(waitFor([&] { return ow.saw(PeerConnectionState::Closed); }, 10s));
    (*offerer)->close();
  }
  // Closing while connecting from another thread, and dropping a connection
  // that was never closed, leave nothing behind.
  {
    auto offerer = PeerConnection::create(offerMux, loopbackConfig());
    auto node = PeerConnection::create(nodeMux, loopbackConfig());
    auto offer = (*offerer)->createOffer();
    ASSERT_TRUE((*node)->setRemoteDescription(*offer));
    auto ans = (*node)->createAnswer();
    ASSERT_TRUE((*offerer)->setRemoteDescription(*ans));
    std::thread t([&] { (*node)->close(); });
    (*node)->close();
    t.join();
    EXPECT_EQ((*node)->connectionState(), PeerConnectionState::Closed);
    offerer->reset();  // never closed
  }
}

TEST_F(PeerConnectionTest, ManyConnectionsShareOneSocket) {
  constexpr int kCount = 6;
  std::atomic<int> echoed{0};
  // Every visitor has its own address (port); the node has one socket.
  std::vector<std::shared_ptr<UdpMux>> visitorMuxes;
  std::vector<std::shared_ptr<PeerConnection>> offerers, nodes;
  std::vector<std::shared_ptr<DataChannel>> channels;
  for (int i = 0; i < kCount; i++) {
    visitorMuxes.push_back(openMux());
    auto o = *PeerConnection::create(visitorMuxes.back(), loopbackConfig());
    auto n = *PeerConnection::create(nodeMux, loopbackConfig());
    n->onDataChannel([](std::shared_ptr<DataChannel> ch) {
      std::weak_ptr<DataChannel> weak = ch;
      ch->onMessage([weak](std::string data, bool binary) {
        if (auto c = weak.lock()) (void)c->send(data + " back", binary);
      });
    });
    ASSERT_TRUE(o->setRemoteDescription(answer(*n, *o->createOffer())));
    auto ch = *o->createDataChannel(DataChannelInit{.label = "c" + std::to_string(i), .protocol = ""});
    std::string want = "hello " + std::to_string(i) + " back";
    ch->onMessage([&echoed, want](std::string data, bool) {
      if (data == want) echoed++;
    });
    ASSERT_TRUE(ch->sendText("hello " + std::to_string(i)));  // queued until the channel opens
    offerers.push_back(o);
    nodes.push_back(n);
    channels.push_back(ch);
  }
  EXPECT_TRUE(waitFor([&] { return echoed.load() == kCount; }, 20s));
  for (auto& n : nodes) n->close();
  for (auto& o : offerers) o->close();
  for (auto& m : visitorMuxes) m->close();
}

}  // namespace
}  // namespace ambrel::rtc
