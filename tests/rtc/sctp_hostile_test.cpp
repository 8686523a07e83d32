// SctpTransport against a scripted remote that does what no browser does:
// channels of the wrong parity, partially reliable or beyond the cap, data
// on channels we closed, stream resets it never answers, FORWARD-TSN,
// requests to add our outgoing streams, a reset of all streams. Each case
// also shows what an honest remote still gets.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp/sctp_runtime.h"
#include "rtc/sctp/sctp_transport.h"
#include "sctp_script_peer.h"
#include "support/test_support.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::ScriptPeer;

constexpr uint32_t kPpidBinary = 53;
const std::string kAck = "\x02";

// What the node's channel handler saw.
struct Seen {
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> messages;
  std::atomic<int> closes{0};

  size_t count() {
    std::lock_guard l(mu);
    return channels.size();
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return messages;
  }
};

enum class Handling { Read, Ignore, CloseAtOnce };

void watch(SctpTransport& t, const std::shared_ptr<Seen>& seen, Handling h) {
  t.onDataChannel([seen, h](std::shared_ptr<DataChannel> ch) {
    ch->onClose([seen] { ++seen->closes; });
    if (h == Handling::Read) {
      ch->onMessage([seen](std::string data, bool) {
        std::lock_guard l(seen->mu);
        seen->messages.push_back(std::move(data));
      });
    }
    {
      std::lock_guard l(seen->mu);
      seen->channels.push_back(ch);
    }
    if (h == Handling::CloseAtOnce) ch->close();  // as the visit does with a ninth channel
  });
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the node offers in its INIT-ACK to a remote that offers partial
// reliability: stream resets, but no partial reliability at all.
TEST(SctpHostileTest, PartialReliabilityIsNotOffered) {
  ScriptPeer peer;
  ASSERT_TRUE(peer.connect());
  bool forwardTsnSupported = false;
  std::string extensions;
  for (const auto& [type, value] : peer.initAckParams) {
    if (type == 0xc000) forwardTsnSupported = true;
    if (type == 0x8008) extensions = value;
  }
  EXPECT_FALSE(forwardTsnSupported);
  EXPECT_NE(extensions.find(char(ScriptPeer::kReconfig)), std::string::npos);
  EXPECT_EQ(extensions.find(char(ScriptPeer::kForwardTsn)), std::string::npos);
  EXPECT_EQ(extensions.find(char(194)), std::string::npos);  // I-FORWARD-TSN
}

// Opens the node serves and those it refuses (its stream reset, nothing
// announced, no ACK). The node is the DTLS client: the remote's channels
// take odd stream ids.
TEST(SctpHostileTest, OnlyReliableOpensOfTheRemotesParityAreServed) {
  struct Case {
    const char* name;
    uint16_t sid;
    uint8_t type;
    uint32_t reliability;
    bool served;
  };
  const Case cases[] = {
      {"reliable, ordered", 1, 0x00, 0, true},
      {"reliable, unordered", 3, 0x80, 0, true},
      {"reliable with a stray parameter", 5, 0x00, 7, true},
      {"our parity", 2, 0x00, 0, false},
      {"limited retransmissions", 1, 0x01, 0, false},
      {"limited lifetime, unordered", 1, 0x82, 3000, false},
      {"limited retransmissions, unordered", 1, 0x81, 1, false},
  };
  for (const Case& c : cases) {
    ScriptPeer peer;
    auto seen = std::make_shared<Seen>();
    watch(*peer.node, seen, Handling::Read);
    ASSERT_TRUE(peer.connect()) << c.name;
    peer.open(c.sid, "x", c.type, c.reliability);
    if (c.served) {
      EXPECT_TRUE(peer.waitUntil([&] { return !peer.nodeDcep[c.sid].empty(); }, 5s)) << c.name;
      EXPECT_EQ(peer.nodeDcep[c.sid].at(0), kAck) << c.name;
      EXPECT_TRUE(waitFor([&] { return seen->count() == 1; }, 5s)) << c.name;
      EXPECT_EQ(peer.nodeResets.count(c.sid), 0u) << c.name;
    } else {
      EXPECT_TRUE(peer.waitUntil([&] { return peer.nodeResets.count(c.sid) > 0; }, 5s)) << c.name;
      EXPECT_TRUE(peer.nodeDcep[c.sid].empty()) << c.name;
      EXPECT_EQ(seen->count(), 0u) << c.name;
      EXPECT_EQ(peer.node->channelCount(), 0u) << c.name;
      // Data sent on the refused stream anyway goes nowhere.
      peer.sendData(c.sid, kPpidBinary, std::string(1000, 'x'));
      EXPECT_EQ(peer.node->stats().heldBytes, 0u) << c.name;
    }
    EXPECT_EQ(peer.node->state(), SctpTransport::State::Connected) << c.name;
  }
}

// A remote opening channel after channel: the node keeps kMaxChannels and
// refuses the rest, whose streams it resets.
TEST(SctpHostileTest, OpensBeyondTheCapAreRefused) {
  ScriptPeer peer;
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::Read);
  ASSERT_TRUE(peer.connect());
  const size_t tries = SctpTransport::kMaxChannels + 8;
  for (size_t i = 0; i < tries; ++i) peer.open(uint16_t(2 * i + 1), "fetch");
  EXPECT_TRUE(peer.waitUntil([&] { return peer.nodeResets.size() == 8; }, 5s)) << peer.nodeResets.size();
  EXPECT_EQ(seen->count(), SctpTransport::kMaxChannels);
  EXPECT_EQ(peer.node->channelCount(), SctpTransport::kMaxChannels);
  for (size_t i = SctpTransport::kMaxChannels; i < tries; ++i) EXPECT_EQ(peer.nodeResets.count(uint16_t(2 * i + 1)), 1u);
  // The channels kept still carry data.
  peer.sendData(1, kPpidBinary, "still here");
  EXPECT_TRUE(waitFor([&] { return seen->got() == std::vector<std::string>{"still here"}; }, 5s));
}

// A channel the node closed at once, a remote that never resets its side
// and keeps sending on it: nothing of it is held, the misbehaviour is logged
// once, and the association is aborted once the remote's time to reset is up.
TEST(SctpHostileTest, DataOnAChannelWeClosedIsDroppedAndASilentRemoteIsAborted) {
  auto sink = std::make_shared<MemorySink>();
  ScriptPeer peer(true, 300ms, Logger(sink, Level::Info));
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::CloseAtOnce);
  ASSERT_TRUE(peer.connect());
  peer.answerResets = false;
  peer.open(1, "ambrel-unknown-v9");
  ASSERT_TRUE(peer.waitUntil([&] { return peer.nodeResets.count(1) > 0; }, 5s));
  size_t mostHeld = 0;
  for (int i = 0; i < 100 && peer.node->state() == SctpTransport::State::Connected; ++i) {
    peer.sendData(1, kPpidBinary, std::string(16384, char('a' + i % 26)));
    peer.poll();
    mostHeld = std::max(mostHeld, peer.node->stats().heldBytes);
  }
  EXPECT_EQ(mostHeld, 0u);
  EXPECT_TRUE(peer.waitUntil([&] { return peer.node->state() == SctpTransport::State::Closed; }, 10s));
  EXPECT_EQ(occurrences(sink->text(), "SCTP peer misbehaves"), 1u) << sink->text();
  EXPECT_TRUE(sink->contains("aborting SCTP association")) << sink->text();
}

// The honest counterpart: a remote that answers our reset with its own keeps
// its association well past the time allowed.
TEST(SctpHostileTest, ARemoteThatResetsInTurnKeepsItsAssociation) {
  auto sink = std::make_shared<MemorySink>();
  ScriptPeer peer(true, 200ms, Logger(sink, Level::Info));
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::CloseAtOnce);
  ASSERT_TRUE(peer.connect());
  peer.open(1, "ambrel-unknown-v9");
  ASSERT_TRUE(peer.waitUntil([&] { return peer.nodeResets.count(1) > 0 && peer.node->channelCount() == 0; }, 5s));
  EXPECT_EQ(seen->closes.load(), 1);
  // A tick of the SCTP thread well after the time allowed has looked.
  const auto past = std::chrono::steady_clock::now() + 600ms;
  auto& runtime = detail::Runtime::get();
  uint64_t ticksThen = 0;
  ASSERT_TRUE(peer.waitUntil(
      [&] {
        if (std::chrono::steady_clock::now() < past) return false;
        if (ticksThen == 0) ticksThen = runtime.ticks();
        return runtime.ticks() > ticksThen + 2;
      },
      10s));
  EXPECT_EQ(peer.node->state(), SctpTransport::State::Connected);
  EXPECT_FALSE(sink->contains("SCTP peer misbehaves")) << sink->text();
}

// Channels whose handler never reads: what they hold together is bounded
// for the association, and the channel that would go past it is closed.
TEST(SctpHostileTest, HeldBytesAreBoundedForTheWholeAssociation) {
  ScriptPeer peer;
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::Ignore);
  ASSERT_TRUE(peer.connect());
  for (uint16_t sid : {1, 3, 5}) peer.open(sid, "unread");
  ASSERT_TRUE(waitFor([&] { return seen->count() == 3; }, 5s));
  size_t mostHeld = 0;
  const std::string chunk(60000, 'z');
  for (int round = 0; round < 40; ++round) {
    for (uint16_t sid : {1, 3, 5}) {
      peer.sendData(sid, kPpidBinary, chunk);
      mostHeld = std::max(mostHeld, peer.node->stats().heldBytes);
    }
    peer.poll();
  }
  EXPECT_LE(mostHeld, SctpTransport::kMaxHeldBytes);
  EXPECT_GT(mostHeld, SctpTransport::kMaxHeldBytes / 2);
  // Closed, and what it held is let go.
  EXPECT_TRUE(peer.waitUntil([&] { return seen->closes.load() >= 1; }, 5s));
  EXPECT_LT(peer.node->stats().heldBytes, mostHeld);
}

// A reset of all the remote's streams (no stream list) closes every channel.
TEST(SctpHostileTest, AResetOfAllStreamsClosesEveryChannel) {
  ScriptPeer peer;
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::Read);
  ASSERT_TRUE(peer.connect());
  for (uint16_t sid : {1, 3, 5}) peer.open(sid, "fetch");
  ASSERT_TRUE(waitFor([&] { return seen->count() == 3; }, 5s));
  peer.resetStreams({});
  EXPECT_TRUE(peer.waitUntil([&] { return seen->closes.load() == 3; }, 5s));
  EXPECT_EQ(peer.node->channelCount(), 0u);
  // The node resets its side of each in turn.
  EXPECT_TRUE(peer.waitUntil([&] { return peer.nodeResets.size() == 3; }, 5s));
}

// FORWARD-TSN abandoning an unfinished message: nothing of the abandoned
// message reaches the channel, on its own or joined to the next one.
TEST(SctpHostileTest, AnAbandonedMessageNeverReachesTheChannel) {
  struct Case {
    const char* name;
    int pieces;     // fragments of the abandoned message
    int withheld;   // which one never comes
    int cutShort;   // the FORWARD-TSN stops this many TSNs before its end
  };
  const Case cases[] = {
      {"middle withheld, abandoned whole", 3, 1, 0},
      {"first of four withheld, abandoned two short", 4, 0, 2},
      {"last withheld, abandoned whole", 3, 2, 0},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    ScriptPeer peer(true, std::chrono::seconds(5), Logger(sink, Level::Info));
    auto seen = std::make_shared<Seen>();
    watch(*peer.node, seen, Handling::Read);
    ASSERT_TRUE(peer.connect()) << c.name;
    peer.open(1, "fetch", 0x80);  // reliable, unordered
    ASSERT_TRUE(peer.waitUntil([&] { return !peer.nodeDcep[1].empty(); }, 5s)) << c.name;
    uint32_t last = 0;
    for (int i = 0; i < c.pieces; ++i) {
      const uint8_t flags = uint8_t(4 | (i == 0 ? 2 : 0) | (i == c.pieces - 1 ? 1 : 0));
      last = i == c.withheld ? peer.skipTsn() : peer.sendData(1, kPpidBinary, std::string(1000, char('0' + i)), flags);
    }
    peer.forwardTsn(last - uint32_t(c.cutShort));
    peer.sendData(1, kPpidBinary, "next", 7);
    EXPECT_TRUE(waitFor([&] { return !seen->got().empty(); }, 5s)) << c.name;
    peer.poll(50ms);
    EXPECT_EQ(seen->got(), std::vector<std::string>{"next"}) << c.name;
    EXPECT_TRUE(sink->contains("FORWARD-TSN")) << c.name << sink->text();
    EXPECT_EQ(peer.node->state(), SctpTransport::State::Connected) << c.name;
  }
}

// Requests to add streams: our outgoing ones never grow; the remote may
// still add its own (our incoming), as Firefox does.
TEST(SctpHostileTest, OnlyTheRemotesOwnStreamsMayBeAdded) {
  auto sink = std::make_shared<MemorySink>();
  ScriptPeer peer(true, std::chrono::seconds(5), Logger(sink, Level::Info));
  auto seen = std::make_shared<Seen>();
  watch(*peer.node, seen, Handling::Read);
  peer.outStreams = 16;
  ASSERT_TRUE(peer.connect());
  peer.addStreams(/*incoming=*/true, 64000);
  peer.poll(50ms);
  EXPECT_TRUE(sink->contains("add outgoing streams")) << sink->text();
  EXPECT_TRUE(peer.nodeResponses.empty());
  peer.rewindRequestSeq();
  peer.addStreams(/*incoming=*/false, 16);
  EXPECT_TRUE(peer.waitUntil([&] { return !peer.nodeResponses.empty(); }, 5s));
  EXPECT_EQ(peer.nodeResponses.begin()->second, 1u) << "success, performed";
  // A channel on one of the added streams is served.
  peer.open(31, "fetch");
  EXPECT_TRUE(waitFor([&] { return seen->count() == 1; }, 5s));
}

}  // namespace
}  // namespace ambrel::rtc
