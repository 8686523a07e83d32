// SctpTransport and DataChannel against a second SctpTransport in memory.
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sctp/sctp_core.h"
#include "rtc/sctp/sctp_runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sctp_test_pipe.h"
#include "support/test_support.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::Pair;

// Everything a channel reported, safe to read from the test thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> messages;
  int opens = 0;
  int closes = 0;
  int lows = 0;

  // The handlers keep the recorder alive until the channel has closed.
  static void attach(const std::shared_ptr<Recorder>& self, const std::shared_ptr<DataChannel>& ch) {
    ch->onOpen([self] {
      std::lock_guard l(self->mu);
      ++self->opens;
    });
    ch->onMessage([self](std::string data, bool binary) {
      std::lock_guard l(self->mu);
      self->messages.emplace_back(std::move(data), binary);
    });
    ch->onClose([self] {
      std::lock_guard l(self->mu);
      ++self->closes;
    });
    ch->onBufferedAmountLow([self] {
      std::lock_guard l(self->mu);
      ++self->lows;
    });
  }
  size_t count() {
    std::lock_guard l(mu);
    return messages.size();
  }
  int closed() {
    std::lock_guard l(mu);
    return closes;
  }
};

// Channels the remote announced, with a recorder each (attached inside the
// announcement, as the peer connection's users do).
struct Incoming {
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::map<uint16_t, std::shared_ptr<Recorder>> rec;

  void attach(SctpTransport& t, bool record = true) {
    t.onDataChannel([this, record](std::shared_ptr<DataChannel> ch) {
      auto r = std::make_shared<Recorder>();
      if (record) Recorder::attach(r, ch);
      std::lock_guard l(mu);
      channels.push_back(ch);
      rec[ch->id()] = r;
    });
  }
  size_t size() {
    std::lock_guard l(mu);
    return channels.size();
  }
  std::shared_ptr<DataChannel> at(size_t i) {
    std::lock_guard l(mu);
    return channels.at(i);
  }
  std::shared_ptr<Recorder> recorder(uint16_t id) {
    std::lock_guard l(mu);
    return rec.at(id);
  }
};

DataChannelInit named(std::string label) {
  DataChannelInit init;
  init.label = std::move(label);
  return init;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

class SctpPairTest : public ::testing::Test {
 protected:
  void connect() {
    inA.attach(*pair->a);
    inB.attach(*pair->b);
    pair->start();
    ASSERT_TRUE(waitFor(
        [&] {
          return pair->a->state() == SctpTransport::State::Connected &&
                 pair->b->state() == SctpTransport::State::Connected;
        },
        10s));
  }
  // A channel opened by `from`, with the remote's end found in `in`.
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> open(SctpTransport& from, Incoming& in,
                                                                             DataChannelInit init) {
    size_t before = in.size();
    auto ch = from.createDataChannel(init);
    EXPECT_TRUE(ch.has_value());
    if (!ch) return {};
    EXPECT_TRUE(waitFor([&] { return in.size() > before && (*ch)->state() == DataChannelState::Open; }, 10s));
    if (in.size() <= before) return {};
    return {*ch, in.at(before)};
  }

  Incoming inA, inB;  // before the pair: channels close into them when it goes
  std::unique_ptr<Pair> pair = std::make_unique<Pair>();
};

TEST_F(SctpPairTest, ChannelsOpenBothWaysWithLabelsAndIdParity) {
  connect();
  DataChannelInit init;
  init.label = "ambrel-fetch-v1";
  init.protocol = "proto";
  auto [ours, theirs] = open(*pair->a, inB, init);
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->id() % 2, 0) << "the DTLS client takes even ids";
  EXPECT_EQ(theirs->id(), ours->id());
  EXPECT_EQ(theirs->label(), "ambrel-fetch-v1");
  EXPECT_EQ(theirs->protocol(), "proto");
  EXPECT_TRUE(theirs->ordered());
  EXPECT_EQ(theirs->state(), DataChannelState::Open);

  init.label = "";
  init.protocol = "";
  init.ordered = false;
  auto [ours2, theirs2] = open(*pair->b, inA, init);
  ASSERT_TRUE(ours2 && theirs2);
  EXPECT_EQ(ours2->id() % 2, 1) << "the DTLS server takes odd ids";
  EXPECT_EQ(theirs2->label(), "");
  EXPECT_FALSE(theirs2->ordered());
  EXPECT_EQ(theirs2->maxRetransmits(), -1);
  EXPECT_EQ(pair->a->channelCount(), 2u);
  EXPECT_EQ(pair->b->channelCount(), 2u);
}

// The last packet of a burst lost: with a retransmission timeout of half a
// minute, only the tail probe (a copy of the last data packet, once nothing
// came back for about two round trips) brings the message across in time.
TEST_F(SctpPairTest, ALostLastPacketIsProbedWithoutWaitingForTheTimeout) {
  pair = std::make_unique<Pair>(262144, 262144, 30s);
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("tail"));
  ASSERT_TRUE(ours && theirs);
  auto rec = inB.recorder(theirs->id());
  ASSERT_TRUE(ours->sendText("warm-up"));
  ASSERT_TRUE(waitFor([&] { return rec->count() == 1; }, 10s));

  for (size_t size : {size_t(40), size_t(3000)}) {  // one packet; the last of three
    SCOPED_TRACE(size);
    const std::string marker = "lost-tail-" + std::to_string(size);
    std::string msg = pattern(size, 9);
    msg.replace(size - marker.size(), marker.size(), marker);
    std::atomic<bool> dropped{false};
    pair->ab.setDrop([&](std::string_view p) {
      return p.find(marker) != std::string_view::npos && !dropped.exchange(true);
    });
    const uint64_t probesBefore = pair->a->tailProbeCount();
    const size_t before = rec->count();
    auto& runtime = detail::Runtime::get();
    const uint64_t ticksBefore = runtime.ticks();
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(ours->sendBinary(msg));
    ASSERT_TRUE(waitFor([&] { return rec->count() == before + 1; }, 20s));
    EXPECT_TRUE(dropped.load());
    EXPECT_GT(pair->a->tailProbeCount(), probesBefore);
    // The SCTP thread slept until the probe was due: a few ticks, never a
    // spin on a moment already past (well over a tick per millisecond).
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
    EXPECT_LT(runtime.ticks() - ticksBefore, 20 + uint64_t(ms.count()) / 5);
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->messages.back().first, msg);
  }
  pair->ab.setDrop(nullptr);
}

// The counters a benchmark reads: nothing but counts before the association
// is up; then the window, round trip, MTU and the remote's window, and a data
// packet lost in the middle of a run counted as sent again.
TEST_F(SctpPairTest, CountersShowTheWindowAndTheRetransmissions) {
  const auto idle = pair->a->stats();
  EXPECT_FALSE(idle.connected);
  EXPECT_EQ(idle.cwnd, 0u);
  EXPECT_EQ(idle.dataPackets, 0u);
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("counted"));
  ASSERT_TRUE(ours && theirs);
  auto rec = inB.recorder(theirs->id());
  const std::string marker = "lost-in-the-middle";
  std::atomic<bool> dropped{false};
  pair->ab.setDrop([&](std::string_view p) {
    return p.find(marker) != std::string_view::npos && !dropped.exchange(true);
  });
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    std::string msg = pattern(3000, i);
    if (i == 5) msg.replace(1000, marker.size(), marker);
    ASSERT_TRUE(ours->sendBinary(msg));
  }
  ASSERT_TRUE(waitFor([&] { return rec->count() == size_t(kMessages); }, 20s));
  pair->ab.setDrop(nullptr);
  EXPECT_TRUE(dropped.load());
  const auto s = pair->a->stats();
  EXPECT_TRUE(s.connected);
  EXPECT_GT(s.cwnd, 0u);
  EXPECT_EQ(s.mtu, 1200u) << "no larger packets were tried";
  EXPECT_GT(s.rtoMs, 0u);
  EXPECT_GT(s.peerRwnd, 0u);
  EXPECT_GE(s.dataPackets, size_t(kMessages) * 3) << "3000 bytes take three packets";
  EXPECT_GE(s.retransmittedPackets, 1u);
  EXPECT_LT(s.retransmittedPackets, s.dataPackets);
  EXPECT_EQ(s.sendBuffer, pair->a->sendBufferSize());
  // The receiving side sent DATA only for its acknowledgement of our OPEN.
  const auto r = pair->b->stats();
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.retransmittedPackets, 0u);
  EXPECT_LE(r.dataPackets, 2u);
}

// A flight after a pause is the window the association starts with: ten
// packets, as TCP's first flight (usrsctp's own defaults, three packets and
// a burst limit of four, cost a page a round trip or two). With the
// acknowledgements held back, the first packet sent again (the tail probe)
// marks the end of the flight.
TEST_F(SctpPairTest, AFlightAfterAPauseIsTenPackets) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("first-flight"));
  ASSERT_TRUE(ours && theirs);
  auto rec = inB.recorder(theirs->id());
  ASSERT_TRUE(ours->sendText("warm-up"));
  ASSERT_TRUE(waitFor([&] { return rec->count() == 1; }, 10s));
  ASSERT_TRUE(waitFor([&] { return pair->a->stats().unacked == 0; }, 10s));

  pair->ba.pause(true);
  const auto before = pair->a->stats();
  ASSERT_TRUE(ours->sendBinary(pattern(64 * 1024, 3)));
  ASSERT_TRUE(waitFor([&] { return pair->a->stats().retransmittedPackets > before.retransmittedPackets; }, 20s));
  const auto held = pair->a->stats();
  EXPECT_EQ((held.dataPackets - before.dataPackets) - (held.retransmittedPackets - before.retransmittedPackets), 10u);
  pair->ba.pause(false);
  ASSERT_TRUE(waitFor([&] { return rec->count() == 2; }, 20s));
}

TEST_F(SctpPairTest, MessagesOfEveryKindAndSizeArriveIntactBothWays) {
  connect();
  struct Case {
    const char* name;
    size_t size;
    bool binary;
  };
  const Case cases[] = {
      {"short text", 5, false},        {"short binary", 3, true},       {"empty text", 0, false},
      {"empty binary", 0, true},       {"one byte", 1, true},           {"16 KiB binary", 16384, true},
      {"256 KiB binary", 262144, true}, {"256 KiB text", 262144, false}, {"odd size", 70001, true},
  };
  for (bool ordered : {true, false}) {
    DataChannelInit init;
    init.label = ordered ? "ordered" : "unordered";
    init.ordered = ordered;
    auto [ours, theirs] = open(*pair->a, inB, init);
    ASSERT_TRUE(ours && theirs);
    auto mine = std::make_shared<Recorder>();
    Recorder::attach(mine, ours);
    auto remote = inB.recorder(theirs->id());
    unsigned seed = 0;
    for (const auto& c : cases) {
      ASSERT_TRUE(ours->send(pattern(c.size, ++seed), c.binary)) << c.name;
      ASSERT_TRUE(theirs->send(pattern(c.size, seed + 100), c.binary)) << c.name;
    }
    const size_t n = std::size(cases);
    ASSERT_TRUE(waitFor([&] { return remote->count() == n && mine->count() == n; }, 20s))
        << remote->count() << " " << mine->count();
    // Unordered messages may overtake each other: match them by content.
    auto check = [&](Recorder& r, unsigned offset) {
      std::lock_guard l(r.mu);
      std::multiset<std::pair<std::string, bool>> got(r.messages.begin(), r.messages.end());
      unsigned s = 0;
      for (const auto& c : cases) {
        auto want = std::make_pair(pattern(c.size, ++s + offset), c.binary);
        auto it = got.find(want);
        EXPECT_NE(it, got.end()) << c.name << (ordered ? " ordered" : " unordered");
        if (it != got.end()) got.erase(it);
      }
      if (ordered) {
        s = 0;
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(r.messages[i].first, pattern(cases[i].size, ++s + offset)) << cases[i].name;
          EXPECT_EQ(r.messages[i].second, cases[i].binary) << cases[i].name;
        }
      }
    };
    check(*remote, 0);
    check(*mine, 100);
  }
}

TEST(SctpSendLimitTest, FollowsTheShortestRoundTrip) {
  struct Case {
    uint32_t minRttMs;
    uint32_t limit;
  };
  const Case cases[] = {
      {detail::kNoRtt, 1u << 20},  // not measured: the full buffer
      {0, 20u << 10},              // under a millisecond
      {1, 64u << 10},       {4, 256u << 10}, {16, 1u << 20},
      {17, 1u << 20},       {100000, 1u << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::sendLimitFor(c.minRttMs), c.limit) << c.minRttMs;
}

// The pipe between the pair has no delay: the send buffer shrinks to (about)
// its smallest, and messages larger than that must still go, each whole.
TEST_F(SctpPairTest, MessagesLargerThanAShrunkSendBufferStillGo) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, DataChannelInit{});
  ASSERT_TRUE(ours && theirs);
  ASSERT_TRUE(ours->send(pattern(1000, 1), true));
  // Round trips are measured on traffic, and a lone packet waits for the
  // delayed acknowledgement: keep a stream going on another channel until the
  // smoothed round trip has come down.
  DataChannelInit pingInit;
  pingInit.label = "ping";
  auto [ping, pong] = open(*pair->a, inB, pingInit);
  ASSERT_TRUE(ping && pong);
  waitFor(
      [&] {
        while (ping->bufferedAmount() < 65536 && ping->send(std::string(16384, 'p'), true)) {
        }
        return pair->a->sendBufferSize() <= detail::sendLimitFor(1);
      },
      10s);
  const size_t fitted = pair->a->sendBufferSize();
  // Under a sanitizer the round trip may stay long: then no message we may
  // send (the remote takes 256 KiB) is larger than the buffer.
  if (fitted >= 262144) GTEST_SKIP() << "the round trip stayed too long here: send buffer " << fitted;
  const size_t sizes[] = {fitted + 1, 100000, 262144, 262144, 5};
  unsigned seed = 10;
  for (size_t n : sizes) ASSERT_TRUE(ours->send(pattern(n, ++seed), true)) << n;
  auto remote = inB.recorder(theirs->id());
  ASSERT_TRUE(waitFor([&] { return remote->count() == 1 + std::size(sizes); }, 20s)) << remote->count();
  {
    std::lock_guard l(remote->mu);
    seed = 10;
    for (size_t i = 0; i < std::size(sizes); i++) {
      EXPECT_EQ(remote->messages[i + 1].first, pattern(sizes[i], ++seed)) << "message " << i;
    }
  }
  // Once they have gone, the buffer is back to what the path needs.
  EXPECT_TRUE(waitFor([&] { return pair->a->sendBufferSize() <= fitted; }, 5s)) << pair->a->sendBufferSize();
}

TEST_F(SctpPairTest, ARoundTripMeasuredBeforehandFitsTheSendBufferAtOnce) {
  // Without it the buffer keeps its full size until SCTP has measured a
  // round trip itself, which may come from under a queue of our own data.
  pair->a->setPathRoundTrip(std::chrono::microseconds(300));
  pair->b->setPathRoundTrip(std::chrono::microseconds(5300));
  connect();
  EXPECT_TRUE(waitFor([&] { return pair->a->sendBufferSize() == detail::sendLimitFor(0); }, 5s))
      << pair->a->sendBufferSize();
  EXPECT_TRUE(waitFor([&] { return pair->b->sendBufferSize() <= detail::sendLimitFor(5); }, 5s))
      << pair->b->sendBufferSize();
  auto [ours, theirs] = open(*pair->a, inB, DataChannelInit{});
  ASSERT_TRUE(ours && theirs);
  ASSERT_TRUE(ours->send(pattern(262144, 3), true));  // larger than the buffer: it still goes
  auto remote = inB.recorder(theirs->id());
  ASSERT_TRUE(waitFor([&] { return remote->count() == 1; }, 10s));
  std::lock_guard l(remote->mu);
  EXPECT_EQ(remote->messages[0].first, pattern(262144, 3));
}

TEST_F(SctpPairTest, ABigMessageWaitingWhenTheRemoteClosesItsChannelStillLetsOthersThrough) {
  // A message larger than the send buffer waits for room while the remote
  // closes its channel; the other channel must not wait behind it for ever.
  pair->a->setPathRoundTrip(std::chrono::microseconds(300));
  connect();
  ASSERT_TRUE(waitFor([&] { return pair->a->sendBufferSize() == detail::sendLimitFor(0); }, 5s));
  auto [ours, theirs] = open(*pair->a, inB, named("big"));
  ASSERT_TRUE(ours && theirs);
  auto [other, otherRemote] = open(*pair->a, inB, named("other"));
  ASSERT_TRUE(other && otherRemote);
  auto mine = std::make_shared<Recorder>();
  Recorder::attach(mine, ours);
  auto remote = inB.recorder(otherRemote->id());
  pair->ab.pause(true);
  ASSERT_TRUE(ours->send(pattern(262144, 7), true));  // far more than the buffer takes
  ASSERT_TRUE(other->sendText("queued behind it"));
  theirs->close();
  ASSERT_TRUE(waitFor([&] { return ours->state() != DataChannelState::Open; }, 5s));
  pair->ab.pause(false);
  ASSERT_TRUE(waitFor([&] { return mine->closed() == 1; }, 10s));
  ASSERT_TRUE(other->sendText("after the close"));
  ASSERT_TRUE(waitFor([&] { return remote->count() == 2; }, 10s)) << remote->count();
  std::lock_guard l(remote->mu);
  EXPECT_EQ(remote->messages[0].first, "queued behind it");
  EXPECT_EQ(remote->messages[1].first, "after the close");
}

TEST_F(SctpPairTest, ManyOrderedMessagesKeepTheirOrderUnderLoss) {
  connect();
  pair->ab.setLoss(3);
  pair->ba.setLoss(3);
  auto [ours, theirs] = open(*pair->a, inB, named("lossy"));
  ASSERT_TRUE(ours && theirs);
  auto remote = inB.recorder(theirs->id());
  const int n = 600;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(ours->sendText(std::to_string(i) + pattern(i * 7 % 3000, i)));
  ASSERT_TRUE(waitFor([&] { return remote->count() == n; }, 60s)) << remote->count();
  std::lock_guard l(remote->mu);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(remote->messages[i].first, std::to_string(i) + pattern(i * 7 % 3000, i)) << i;
    ASSERT_FALSE(remote->messages[i].second);
  }
}

TEST_F(SctpPairTest, OversizeMessagesAreRefusedAtTheRemoteLimit) {
  // b accepts at most 1000 bytes per message from a (a's options carry b's limit).
  pair.reset();
  pair = std::make_unique<Pair>(/*aMax=*/1000, /*bMax=*/262144);
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("small"));
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->maxMessageSize(), 1000u);
  EXPECT_TRUE(ours->sendBinary(std::string(1000, 'x')));
  auto big = ours->sendBinary(std::string(1001, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrorKind::TooLarge)) << big.error().message();
  EXPECT_EQ(ours->bufferedAmount(), 0u) << "a refused message is not queued";
  // The other way the limit is 262144.
  EXPECT_TRUE(theirs->sendBinary(std::string(262144, 'y')));
  EXPECT_FALSE(theirs->sendBinary(std::string(262145, 'y')));
  auto remote = inB.recorder(theirs->id());
  ASSERT_TRUE(waitFor([&] { return remote->count() == 1; }, 10s));
}

TEST_F(SctpPairTest, AnIncomingMessageAboveOurLimitClosesItsChannel) {
  // a believes b takes 1 MiB messages; b only takes kLocalMaxMessageSize.
  pair.reset();
  pair = std::make_unique<Pair>(/*aMax=*/1 << 20, /*bMax=*/262144);
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("big"));
  ASSERT_TRUE(ours && theirs);
  auto remote = inB.recorder(theirs->id());
  ASSERT_TRUE(ours->sendBinary(std::string(SctpTransport::kLocalMaxMessageSize + 1, 'z')));
  ASSERT_TRUE(waitFor([&] { return remote->closed() == 1 && ours->state() == DataChannelState::Closed; }, 20s));
  EXPECT_EQ(remote->count(), 0u);
  // The association survives: another channel still works.
  auto [o2, t2] = open(*pair->a, inB, named("after"));
  ASSERT_TRUE(o2 && t2);
  ASSERT_TRUE(o2->sendText("still here"));
  auto r2 = inB.recorder(t2->id());
  ASSERT_TRUE(waitFor([&] { return r2->count() == 1; }, 10s));
}

struct CloseCase {
  const char* name;
  bool closerIsOpener;
};

class SctpCloseTest : public SctpPairTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SctpCloseTest, ClosingEitherEndClosesBothAndFreesTheId) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("closing"));
  ASSERT_TRUE(ours && theirs);
  auto mine = std::make_shared<Recorder>();
  Recorder::attach(mine, ours);
  auto remote = inB.recorder(theirs->id());
  // Queued messages still go out before the stream is reset.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ours->sendBinary(pattern(16384, i)));
  const uint16_t id = ours->id();
  if (GetParam().closerIsOpener) {
    ours->close();
  } else {
    ASSERT_TRUE(waitFor([&] { return remote->count() == 20; }, 10s));
    theirs->close();
  }
  ASSERT_TRUE(waitFor([&] { return mine->closed() == 1 && remote->closed() == 1; }, 10s));
  EXPECT_EQ(remote->count(), 20u);
  EXPECT_EQ(ours->state(), DataChannelState::Closed);
  EXPECT_EQ(theirs->state(), DataChannelState::Closed);
  auto late = ours->sendText("late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Closed));
  EXPECT_TRUE(waitFor([&] { return pair->a->channelCount() == 0 && pair->b->channelCount() == 0; }, 5s));
  // The stream id is free again.
  auto [again, againRemote] = open(*pair->a, inB, named("again"));
  ASSERT_TRUE(again && againRemote);
  EXPECT_EQ(again->id(), id);
  ASSERT_TRUE(again->sendText("fresh"));
  auto r = inB.recorder(againRemote->id());
  ASSERT_TRUE(waitFor([&] { return r->count() == 1; }, 10s));
  // A second close is harmless; an onClose installed late runs at once.
  ours->close();
  bool lateClose = false;
  ours->onClose([&] { lateClose = true; });
  EXPECT_TRUE(lateClose);
}

INSTANTIATE_TEST_SUITE_P(Sides, SctpCloseTest,
                         ::testing::Values(CloseCase{"opener", true}, CloseCase{"acceptor", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SctpPairTest, BufferedAmountCountsQueuedBytesAndLowThresholdFires) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("flow"));
  ASSERT_TRUE(ours && theirs);
  auto mine = std::make_shared<Recorder>();
  Recorder::attach(mine, ours);
  auto remote = inB.recorder(theirs->id());
  ours->setBufferedAmountLowThreshold(256 * 1024);
  EXPECT_EQ(ours->bufferedAmountLowThreshold(), 256u * 1024);
  // With nothing acknowledged, usrsctp's own buffer fills and the rest waits with us.
  pair->ab.pause(true);
  const int n = 200;  // 3.2 MiB
  for (int i = 0; i < n; ++i) ASSERT_TRUE(ours->sendBinary(pattern(16384, i)));
  const size_t queued = ours->bufferedAmount();
  EXPECT_GT(queued, 1u << 20);
  EXPECT_LE(queued, size_t(n) * 16384);
  EXPECT_EQ(queued % 16384, 0u) << "whole messages are counted";
  {
    std::lock_guard l(mine->mu);
    EXPECT_EQ(mine->lows, 0);
  }
  pair->ab.pause(false);
  ASSERT_TRUE(waitFor([&] { return remote->count() == n; }, 30s)) << remote->count();
  EXPECT_EQ(ours->bufferedAmount(), 0u);
  {
    std::lock_guard l(mine->mu);
    EXPECT_EQ(mine->lows, 1) << "fires once when crossing the threshold downwards";
  }
  std::lock_guard l(remote->mu);
  for (int i = 0; i < n; ++i) ASSERT_EQ(remote->messages[i].first, pattern(16384, i)) << i;
}

TEST_F(SctpPairTest, ConcurrentSendersKeepEachSendersOrder) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("threads"));
  ASSERT_TRUE(ours && theirs);
  auto remote = inB.recorder(theirs->id());
  const int threads = 4, each = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto s = ours->sendText(std::to_string(t) + ":" + std::to_string(i));
        if (!s) ADD_FAILURE() << s.error().message();
        (void)ours->bufferedAmount();
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(waitFor([&] { return remote->count() == size_t(threads * each); }, 20s));
  std::vector<int> next(threads, 0);
  std::lock_guard l(remote->mu);
  for (auto& [text, binary] : remote->messages) {
    int t = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
  }
}

TEST_F(SctpPairTest, MessagesWaitForAHandlerInstalledLate) {
  inA.attach(*pair->a);
  inB.attach(*pair->b, /*record=*/false);
  pair->start();
  ASSERT_TRUE(waitFor([&] { return pair->a->state() == SctpTransport::State::Connected; }, 10s));
  auto ch = pair->a->createDataChannel("late-handler");
  ASSERT_TRUE(ch);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*ch)->sendText("m" + std::to_string(i)));
  (*ch)->close();
  ASSERT_TRUE(waitFor([&] { return inB.size() == 1 && (*ch)->state() == DataChannelState::Closed; }, 10s));
  auto theirs = inB.at(0);
  auto r = std::make_shared<Recorder>();
  Recorder::attach(r, theirs);  // messages first, then the close behind them
  ASSERT_TRUE(waitFor([&] { return r->closed() == 1; }, 5s));
  std::lock_guard l(r->mu);
  ASSERT_EQ(r->messages.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r->messages[i].first, "m" + std::to_string(i));
}

// A user's lock taken in the channel's callbacks while another thread sends
// under that same lock: callbacks must run outside the stack's locks and
// outside the user's own send() call, or this deadlocks (the low-threshold
// callback would re-take the lock inside send(); message delivery under the
// SCTP lock is a lock-order inversion that ThreadSanitizer reports).
TEST_F(SctpPairTest, CallbacksRunOutsideTheStackLocksAndTheUsersCalls) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("locks"));
  ASSERT_TRUE(ours && theirs);
  struct Shared {
    std::mutex userMu;  // the user's own lock
    int received = 0, lows = 0, echoes = 0;
  };
  auto sh = std::make_shared<Shared>();
  theirs->setBufferedAmountLowThreshold(1);
  theirs->onBufferedAmountLow([sh] {
    std::lock_guard l(sh->userMu);
    ++sh->lows;
  });
  theirs->onMessage([sh](std::string, bool) {
    std::lock_guard l(sh->userMu);
    ++sh->received;
  });
  ours->onMessage([sh](std::string, bool) {
    std::lock_guard l(sh->userMu);
    ++sh->echoes;
  });
  const int n = 300;
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) {
      std::lock_guard l(sh->userMu);  // send() under the lock the callbacks take
      if (!theirs->sendText("reply " + std::to_string(i))) ADD_FAILURE() << "send " << i;
    }
    senderDone = true;
  });
  for (int i = 0; i < n; ++i) ASSERT_TRUE(ours->sendText("m" + std::to_string(i)));
  const bool finished = waitFor([&] { return senderDone.load(); }, 30s);
  if (!finished) {
    std::fprintf(stderr, "deadlock: a channel callback ran under a lock or inside send()\n");
    std::abort();  // the sender thread cannot be joined
  }
  sender.join();
  EXPECT_TRUE(waitFor(
      [&] {
        std::lock_guard l(sh->userMu);
        return sh->received == n && sh->echoes == n;
      },
      20s));
  std::lock_guard l(sh->userMu);
  EXPECT_GE(sh->lows, 1);
}

TEST_F(SctpPairTest, OnOpenInstalledOnAnOpenChannelStillFires) {
  inA.attach(*pair->a);
  inB.attach(*pair->b, /*record=*/false);  // their end gets no handlers at first
  pair->start();
  ASSERT_TRUE(waitFor([&] { return pair->a->state() == SctpTransport::State::Connected; }, 10s));
  auto ch = pair->a->createDataChannel("open-late");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->sendText("held for a message handler"));
  ASSERT_TRUE(waitFor([&] { return inB.size() == 1 && (*ch)->state() == DataChannelState::Open; }, 10s));
  auto theirs = inB.at(0);
  // Our own channel (opened by the remote's acknowledgement) and the remote's
  // (open when announced, with a message held): a handler installed now still
  // learns that the channel is open, once per handler.
  // A channel's events come in order: a message sent after the handlers
  // were installed arrives after any open event they could have had.
  auto r = std::make_shared<Recorder>();
  for (auto c : {*ch, theirs}) {
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    c->onOpen([first] { ++*first; });
    ASSERT_TRUE(waitFor([&] { return first->load() == 1; }, 5s)) << c->label();
    c->onOpen([second] { ++*second; });
    ASSERT_TRUE(waitFor([&] { return second->load() == 1; }, 5s));
    if (c == *ch) {
      auto got = std::make_shared<std::atomic<int>>(0);
      c->onMessage([got](std::string, bool) { ++*got; });
      ASSERT_TRUE(theirs->sendText("marker"));
      ASSERT_TRUE(waitFor([&] { return got->load() == 1; }, 5s));
    } else {
      // The held message is still there for the message handler, ahead of
      // the marker.
      Recorder::attach(r, theirs);
      ASSERT_TRUE((*ch)->sendText("marker"));
      ASSERT_TRUE(waitFor([&] { return r->count() == 2; }, 5s));
      std::lock_guard l(r->mu);
      EXPECT_EQ(r->messages[0].first, "held for a message handler");
      EXPECT_EQ(r->messages[1].first, "marker");
    }
    EXPECT_EQ(first->load(), 1);  // no repeats
    EXPECT_EQ(second->load(), 1);
  }
  // A closed channel does not claim to be open. Handlers installed from
  // outside are delivered on the SCTP thread in turn: once the marker
  // installed after it has fired, so would have the late one.
  (*ch)->close();
  ASSERT_TRUE(waitFor([&] { return (*ch)->state() == DataChannelState::Closed; }, 5s));
  auto late = std::make_shared<std::atomic<int>>(0);
  auto after = std::make_shared<std::atomic<int>>(0);
  auto other = pair->a->createDataChannel("marker");
  ASSERT_TRUE(other);
  ASSERT_TRUE(waitFor([&] { return (*other)->state() == DataChannelState::Open; }, 5s));
  (*ch)->onOpen([late] { ++*late; });
  (*other)->onOpen([after] { ++*after; });
  ASSERT_TRUE(waitFor([&] { return after->load() == 1; }, 5s));
  EXPECT_EQ(late->load(), 0);
}

TEST_F(SctpPairTest, ChannelsAnnouncedBeforeAHandlerIsSetAreHandedOverLater) {
  pair->start();
  ASSERT_TRUE(waitFor([&] { return pair->a->state() == SctpTransport::State::Connected; }, 10s));
  ASSERT_TRUE(pair->a->createDataChannel("early"));
  ASSERT_TRUE(waitFor([&] { return pair->b->channelCount() == 1; }, 10s));
  inB.attach(*pair->b);
  ASSERT_TRUE(waitFor([&] { return inB.size() == 1; }, 5s));
  EXPECT_EQ(inB.at(0)->label(), "early");
}

TEST_F(SctpPairTest, ChannelsCreatedBeforeTheAssociationOpenOnceItIsUp) {
  inB.attach(*pair->b);
  auto ch = pair->a->createDataChannel("before-start");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->sendText("queued early"));
  EXPECT_EQ((*ch)->state(), DataChannelState::Connecting);
  pair->start();
  ASSERT_TRUE(waitFor([&] { return inB.size() == 1; }, 10s));
  auto r = inB.recorder(inB.at(0)->id());
  ASSERT_TRUE(waitFor([&] { return r->count() == 1; }, 10s));
  EXPECT_TRUE(waitFor([&] { return (*ch)->state() == DataChannelState::Open; }, 10s));
}

TEST_F(SctpPairTest, OnlyOneSideStartingStillConnects) {
  // The remote's INIT arriving before our start() starts us too.
  inB.attach(*pair->b);
  pair->a->start();
  ASSERT_TRUE(waitFor(
      [&] {
        return pair->a->state() == SctpTransport::State::Connected &&
               pair->b->state() == SctpTransport::State::Connected;
      },
      10s));
}

TEST_F(SctpPairTest, ClosingTheTransportClosesChannelsOnBothSides) {
  connect();
  std::atomic<int> aStates{0};
  auto [ours, theirs] = open(*pair->a, inB, named("x"));
  ASSERT_TRUE(ours && theirs);
  auto mine = std::make_shared<Recorder>();
  Recorder::attach(mine, ours);
  auto remote = inB.recorder(theirs->id());
  std::atomic<bool> bClosed{false};
  pair->b->onStateChange([&](SctpTransport::State s) {
    if (s == SctpTransport::State::Closed) bClosed = true;
  });
  pair->a->close();
  EXPECT_EQ(pair->a->state(), SctpTransport::State::Closed);
  // Closed at once; onClose runs inside close(), or right after on the thread
  // that was delivering another of the channel's events at that moment.
  EXPECT_EQ(ours->state(), DataChannelState::Closed);
  EXPECT_TRUE(waitFor([&] { return mine->closed() == 1; }, 5s));
  ASSERT_TRUE(waitFor([&] { return bClosed.load() && remote->closed() == 1; }, 10s));
  EXPECT_FALSE(pair->a->createDataChannel("after"));
  pair->a->close();  // twice is harmless
  pair->b->onStateChange(nullptr);
  (void)aStates;
}

TEST_F(SctpPairTest, DestroyingOneSideMidTransferIsSafe) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("busy"));
  ASSERT_TRUE(ours && theirs);
  auto remote = inB.recorder(theirs->id());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      if (ours->bufferedAmount() < (1u << 20)) (void)ours->sendBinary(pattern(16384, i));
      if (theirs->bufferedAmount() < (1u << 20)) (void)theirs->sendBinary(pattern(8000, i));
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(waitFor([&] { return remote->count() > 50; }, 20s));
  pair->destroyB();  // while both directions are busy
  ASSERT_TRUE(waitFor([&] { return ours->state() == DataChannelState::Closed; }, 20s));
  stop = true;
  sender.join();
  EXPECT_EQ(theirs->state(), DataChannelState::Closed);
  EXPECT_FALSE(theirs->sendText("gone"));
  EXPECT_FALSE(ours->sendText("gone"));
  EXPECT_EQ(pair->a->state(), SctpTransport::State::Closed);
}

TEST_F(SctpPairTest, ATransportDestroyedWithAFullSendBufferStillTellsTheRemote) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("full"));
  ASSERT_TRUE(ours && theirs);
  // Nothing of b's arrives, so nothing of it is acknowledged: its send buffer
  // fills, and then messages queue in the channel.
  pair->ba.pause(true);
  ASSERT_TRUE(waitFor(
      [&] {
        (void)theirs->sendBinary(pattern(16384, 1));
        return theirs->bufferedAmount() > pair->b->sendBufferSize() + 65536;
      },
      10s));
  pair->destroyB();
  pair->ba.pause(false);
  // a sends nothing, so only b's ABORT can tell it.
  EXPECT_TRUE(waitFor([&] { return ours->state() == DataChannelState::Closed; }, 10s));
  EXPECT_EQ(pair->a->state(), SctpTransport::State::Closed);
}

TEST_F(SctpPairTest, ATransportMayBeDestroyedFromItsOwnCallback) {
  connect();
  auto [ours, theirs] = open(*pair->a, inB, named("suicide"));
  ASSERT_TRUE(ours && theirs);
  std::atomic<bool> done{false};
  theirs->onMessage([&](std::string, bool) {
    if (done.exchange(true)) return;
    pair->ab.setTarget(nullptr);  // the link thread is the one running us; it holds no lock then
    pair->b.reset();
  });
  (void)ours->sendText("bye");
  ASSERT_TRUE(waitFor([&] { return done.load(); }, 10s));
  ASSERT_TRUE(waitFor([&] { return ours->state() == DataChannelState::Closed; }, 20s));
}

TEST(SctpTransportTest, CreatingChannelsNeedsAValidInit) {
  auto made = SctpTransport::create({}, [](std::string_view) {});
  ASSERT_TRUE(made);
  SctpTransport& t = **made;
  DataChannelInit both;
  both.maxRetransmits = 1;
  both.maxPacketLifeTimeMs = 100;
  auto r = t.createDataChannel(both);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  t.close();
  EXPECT_FALSE(t.createDataChannel("after close"));
  t.receive("garbage after close");
}

TEST(SctpTransportTest, GarbagePacketsAreIgnored) {
  std::atomic<int> sent{0};
  auto made = SctpTransport::create({}, [&](std::string_view) { ++sent; });
  ASSERT_TRUE(made);
  SctpTransport& t = **made;
  t.start();
  const std::string junk[] = {"", "x", std::string(12, '\0'), std::string(2000, '\xff'), pattern(64, 3)};
  for (const auto& j : junk) t.receive(j);
  EXPECT_EQ(t.state(), SctpTransport::State::Connecting);
}

// The state callback runs with no lock of the transport held, also when
// start() or close() itself brings the change: it may call back into the
// transport.
TEST(SctpTransportTest, StateCallbacksMayCallBackIntoTheTransport) {
  auto made = SctpTransport::create({}, [](std::string_view) {});
  ASSERT_TRUE(made);
  SctpTransport& t = **made;
  std::vector<SctpTransport::State> seen;
  t.onStateChange([&](SctpTransport::State s) {
    seen.push_back(s);
    t.tryPacketSize(1400);  // takes the lock start() orders the connect with
    (void)t.stats();
  });
  t.start();
  EXPECT_EQ(seen, std::vector<SctpTransport::State>{SctpTransport::State::Connecting});
  t.close();
  EXPECT_EQ(seen, (std::vector<SctpTransport::State>{SctpTransport::State::Connecting, SctpTransport::State::Closed}));
}

// Trying larger packets: the side that tries sends a padded HEARTBEAT of
// the size once the association is up and fills packets of that size only
// once it is answered; no data goes out before the verdict, so a path that
// loses the larger packets loses nothing else. A probe lost once, as any
// packet may be, is sent again; three lost give the size up.
TEST(SctpPacketSizeTest, LargerPacketsOnlyWhereTheyArrive) {
  struct Case {
    size_t tried;
    size_t pathMax;       // the link loses larger packets; 0: no limit
    bool loseFirstProbe;  // the first probe is lost on the way
    size_t expect;        // packet size in use afterwards
  };
  const Case cases[] = {
      {2048, 0, false, 2048},   // the way to a browser on this machine
      {1435, 0, false, 1432},   // Ethernet and IPv4 (sizes go by 4 bytes)
      {4096, 0, false, SctpTransport::kMaxPacketSize},
      {1435, 0, true, 1432},    // a random loss of the probe: the next one passes
      {2048, 1300, false, 1212},  // every probe is lost: base size
      {1000, 0, false, 1212},     // nothing to try
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tried " << c.tried << ", path " << c.pathMax << ", first lost "
                                      << c.loseFirstProbe);
    Incoming inB;
    ambrel::rtc::testing::Pair pair;
    pair.ab.setMaxPacket(c.pathMax);
    std::atomic<int> probesLost{0};
    if (c.loseFirstProbe) {
      pair.ab.setDrop([&](std::string_view p) { return p.size() > 1212 && probesLost.fetch_add(1) == 0; });
    }
    pair.a->tryPacketSize(c.tried);
    inB.attach(*pair.b);
    // Created before the association is up: its OPEN and these messages
    // wait for the verdict.
    auto ch = pair.a->createDataChannel("sizes");
    ASSERT_TRUE(ch.has_value());
    const size_t sizes[] = {262144, 5, 100000, 16384};
    unsigned seed = 20;
    for (size_t n : sizes) ASSERT_TRUE((*ch)->send(pattern(n, ++seed), true));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return inB.size() == 1 && inB.recorder(inB.at(0)->id())->count() == 4; }, 20s));
    {
      auto rec = inB.recorder(inB.at(0)->id());
      std::lock_guard l(rec->mu);
      seed = 20;
      for (size_t i = 0; i < std::size(sizes); i++) EXPECT_EQ(rec->messages[i].first, pattern(sizes[i], ++seed));
    }
    EXPECT_EQ(pair.a->packetSize(), c.expect);
    EXPECT_LE(pair.ab.largest(), c.expect) << "never more than confirmed";
    EXPECT_GT(pair.ab.largest(), c.expect - 64) << "data fills the packets";
    EXPECT_EQ(pair.ab.tooLarge(), c.pathMax && c.tried > c.pathMax ? 3u : 0u) << "only the probes were too large";
    if (c.loseFirstProbe) {
      EXPECT_GE(probesLost.load(), 1);
    }
    EXPECT_EQ(pair.b->packetSize(), 1212u) << "the other side tried nothing";
  }
}

}  // namespace
}  // namespace ambrel::rtc
