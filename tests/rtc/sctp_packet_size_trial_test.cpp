#include "rtc/sctp/packet_size_trial.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp/sctp_packet.h"

namespace ambrel::rtc::detail {
namespace {

using namespace std::chrono_literals;
using Kind = PacketSizeTrial::Action::Kind;

constexpr uint32_t kNonce = 0x5eed;
constexpr size_t kSize = 1400;

// A packet of ours with the given verification tag (the rest does not matter).
std::string ours(uint32_t tag) {
  std::string p(16, '\0');
  for (int i = 0; i < 4; ++i) p[4 + i] = char(tag >> (8 * (3 - i)));
  return p;
}

// The remote's answer to a probe of `size` bytes with `nonce`: the
// HEARTBEAT turned HEARTBEAT-ACK, without the padding.
std::string answerTo(uint32_t nonce, size_t size) {
  std::string p = sctp::buildProbe(5000, 5000, 7, nonce, size);
  p.resize(12 + 24);
  p[12] = 5;
  for (int i = 8; i < 12; ++i) p[i] = 0;
  const uint32_t c = sctp::crc32c(p.data(), p.size());
  for (int i = 0; i < 4; ++i) p[8 + i] = char(c >> (8 * i));
  return p;
}

TEST(PacketSizeTrial, SizeToTry) {
  struct Case {
    size_t size, max, expect;
  };
  const Case cases[] = {{1400, 2048, 1400}, {3000, 2048, 2048}, {1403, 2048, 1400},
                        {1215, 2048, 0},    {1216, 2048, 1216}, {1000, 2048, 0}};
  for (const auto& c : cases) {
    PacketSizeTrial t(5000, 5000);
    t.setSize(c.size, c.max);
    EXPECT_EQ(t.size(), c.expect) << c.size;
  }
}

// Steps of one trial of kSize bytes, the clock in milliseconds from a start:
// our packets going out with a tag, ticks (and what they say), answers
// coming in (and what strip() makes of them).
struct Step {
  enum What { Out, Tick, Answer, OtherAnswer, GaveUp } what;
  uint32_t value = 0;  // Out: the tag; Tick: the time in ms
  Kind expect = Kind::None;  // Tick
  bool first = false;        // Answer: the first answer to ours
};

TEST(PacketSizeTrial, ProbesWaitsAndDecides) {
  struct Case {
    const char* what;
    std::optional<uint32_t> rtt;  // the round trip usrsctp measured
    std::vector<Step> steps;
    size_t packetSize;  // at the end
  };
  const Case cases[] = {
      {"answered: the size holds",
       30,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::Answer, 0, Kind::None, true},
        {Step::Answer, 0, Kind::None, false}, {Step::Tick, 1, Kind::Confirm}, {Step::Tick, 2, Kind::None}},
       kSize},
      {"unanswered: three probes two round trips and 20 ms apart, then given up",
       30,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::Tick, 79, Kind::None}, {Step::Tick, 80, Kind::Send},
        {Step::Tick, 160, Kind::Send}, {Step::Tick, 239, Kind::None}, {Step::Tick, 240, Kind::GiveUp},
        {Step::GaveUp}, {Step::Tick, 1000, Kind::None}},
       kMtu + kCommonHeader},
      {"no round trip measured: 200 ms",
       std::nullopt,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::Tick, 199, Kind::None}, {Step::Tick, 200, Kind::Send}},
       0},
      {"a short round trip waits at least 40 ms",
       5,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::Tick, 39, Kind::None}, {Step::Tick, 40, Kind::Send}},
       0},
      {"a long one at most a second",
       600,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::Tick, 999, Kind::None}, {Step::Tick, 1000, Kind::Send}},
       0},
      {"nothing of ours went out (an INIT's tag is 0): a second, then given up",
       30,
       {{Step::Out, 0}, {Step::Tick, 0, Kind::None}, {Step::Tick, 999, Kind::None}, {Step::Tick, 1000, Kind::GiveUp}},
       0},
      {"a tag learned late: the probe goes then",
       30,
       {{Step::Tick, 0, Kind::None}, {Step::Out, 9}, {Step::Tick, 500, Kind::Send}},
       0},
      {"an answer to another probe is taken out but confirms nothing",
       30,
       {{Step::Out, 7}, {Step::Tick, 0, Kind::Send}, {Step::OtherAnswer}, {Step::Tick, 1, Kind::None}},
       0},
  };
  const auto t0 = PacketSizeTrial::TimePoint{} + 1h;
  for (const auto& c : cases) {
    PacketSizeTrial t(5000, 5001);
    t.setSize(kSize, 2048);
    EXPECT_EQ(t.packetSize(), kMtu + kCommonHeader) << c.what;
    // Before it starts no answer is looked for, and no tag is taken.
    bool first = true;
    EXPECT_FALSE(t.strip(answerTo(kNonce, kSize), first)) << c.what;
    t.begin(kNonce);
    EXPECT_TRUE(t.holdsData()) << c.what;
    uint32_t tag = 0;
    int asked = 0;
    int n = 0;
    for (const auto& s : c.steps) {
      const std::string at = std::string(c.what) + ", step " + std::to_string(n++);
      switch (s.what) {
        case Step::Out:
          t.noteOutgoing(ours(s.value));
          if (s.value) tag = s.value;
          break;
        case Step::Tick: {
          auto a = t.tick(t0 + std::chrono::milliseconds(s.value), [&] {
            ++asked;
            return c.rtt;
          });
          EXPECT_EQ(a.kind, s.expect) << at;
          if (a.kind == Kind::Send) {
            EXPECT_EQ(a.probe.size(), kSize) << at;
            EXPECT_EQ(sctp::verificationTag(a.probe), tag) << at;
            EXPECT_TRUE(sctp::checksumValid(a.probe)) << at;
          }
          break;
        }
        case Step::Answer:
        case Step::OtherAnswer: {
          auto got = t.strip(answerTo(s.what == Step::Answer ? kNonce : kNonce + 1, kSize), first);
          ASSERT_TRUE(got) << at;
          EXPECT_TRUE(got->empty()) << at;  // nothing else was in the packet
          EXPECT_EQ(first, s.first) << at;
          break;
        }
        case Step::GaveUp: t.gaveUp(); break;
      }
    }
    EXPECT_LE(asked, 1) << c.what << ": the round trip is asked for the first probe only";
    EXPECT_EQ(t.packetSize(), c.packetSize) << c.what;
  }
}

}  // namespace
}  // namespace ambrel::rtc::detail
