#include "rtc/sctp/tail_probe.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp/send_limit.h"

namespace ambrel::rtc::detail {
namespace {

using namespace std::chrono_literals;
using TimePoint = TailProbe::TimePoint;

TEST(TailProbe, WaitFollowsTheRoundTrip) {
  EXPECT_EQ(TailProbe::waitFor(kNoRtt), 200ms);
  EXPECT_EQ(TailProbe::waitFor(0), 20ms);    // at least 20 ms
  EXPECT_EQ(TailProbe::waitFor(30), 70ms);   // two round trips and 10 ms
  EXPECT_EQ(TailProbe::waitFor(900), 1000ms);  // at most a second
}

// Steps on one association, the clock in milliseconds from a start: packets
// sent (with their highest TSN), packets heard (with their cumulative ack),
// and what due() hands out at a time, the round trip 30 ms (a 70 ms wait).
struct Step {
  enum Kind { Sent, Heard, Due } kind;
  int atMs;
  std::string packet;          // Sent: the packet; Due: the copy expected ("" for none)
  std::optional<uint32_t> tsn;  // Sent: its TSN; Heard: its ack (none: no SACK)
};

TEST(TailProbe, WhenTheTailIsSentAgain) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an unanswered tail goes again after the wait, once",
       {{Step::Sent, 0, "p1", 1}, {Step::Sent, 5, "p2", 2}, {Step::Due, 74, "", {}}, {Step::Due, 75, "p2", {}},
        {Step::Due, 500, "", {}}}},
      {"an acknowledged tail does not",
       {{Step::Sent, 0, "p1", 1}, {Step::Heard, 30, "", 1}, {Step::Due, 500, "", {}}}},
      {"an ack short of the tail keeps it, and hearing it restarts the wait",
       {{Step::Sent, 0, "p1", 1}, {Step::Sent, 0, "p2", 2}, {Step::Heard, 40, "", 1}, {Step::Due, 109, "", {}},
        {Step::Due, 110, "p2", {}}}},
      {"a retransmission is not a new tail",
       {{Step::Sent, 0, "p2", 2}, {Step::Sent, 50, "again p1", 1}, {Step::Due, 70, "p2", {}}}},
      {"the copy coming back through the output is not a new tail",
       {{Step::Sent, 0, "p1", 1}, {Step::Due, 70, "p1", {}}, {Step::Sent, 71, "p1", 1}, {Step::Due, 500, "", {}}}},
      {"a later tail is probed in its turn",
       {{Step::Sent, 0, "p1", 1}, {Step::Due, 70, "p1", {}}, {Step::Sent, 71, "p1", 1}, {Step::Sent, 80, "p2", 2},
        {Step::Due, 149, "", {}}, {Step::Due, 150, "p2", {}}}},
      {"TSNs wrap", {{Step::Sent, 0, "p1", 0xffffffffu}, {Step::Sent, 1, "p2", 0}, {Step::Heard, 2, "", 0xffffffffu},
                     {Step::Due, 100, "p2", {}}}},
  };
  const TimePoint t0{};
  for (const auto& c : cases) {
    TailProbe tp;
    int n = 0;
    for (const auto& s : c.steps) {
      const TimePoint at = t0 + std::chrono::milliseconds(s.atMs);
      switch (s.kind) {
        case Step::Sent: tp.sent(s.packet, *s.tsn, at); break;
        case Step::Heard: tp.heard(s.tsn, at); break;
        case Step::Due: {
          // The timer thread sleeps until dueAt(): it must name this moment
          // exactly when due() hands out a copy now.
          const auto dueAt = tp.dueAt(30);
          EXPECT_EQ(dueAt && *dueAt <= at, !s.packet.empty()) << c.what << ", step " << n;
          auto got = tp.due(at, 30);
          EXPECT_EQ(got.value_or(""), s.packet) << c.what << ", step " << n;
          break;
        }
      }
      ++n;
    }
  }
}

// sent() says when a tail starts waiting where none did: then the timer
// thread has to wake sooner than it planned.
TEST(TailProbe, SentSaysWhenATailStartsWaiting) {
  TailProbe tp;
  const TimePoint t0{};
  EXPECT_FALSE(tp.dueAt(30));
  EXPECT_TRUE(tp.sent("p1", 1, t0));
  EXPECT_EQ(tp.dueAt(30), t0 + 70ms);
  EXPECT_FALSE(tp.sent("p2", 2, t0 + 5ms));  // the wait only moves later
  EXPECT_EQ(tp.dueAt(30), t0 + 75ms);
  EXPECT_FALSE(tp.sent("again p1", 1, t0 + 6ms));  // a retransmission
  tp.heard(2, t0 + 40ms);                          // all acknowledged
  EXPECT_FALSE(tp.dueAt(30));
  EXPECT_TRUE(tp.sent("p3", 3, t0 + 50ms));
  ASSERT_TRUE(tp.due(t0 + 120ms, 30));  // probed: nothing waits
  EXPECT_FALSE(tp.dueAt(30));
  EXPECT_FALSE(tp.sent("p3", 3, t0 + 121ms));  // the probe itself
  EXPECT_TRUE(tp.sent("p4", 4, t0 + 130ms));
}

TEST(TailProbe, CountsDataPacketsRetransmissionsAndProbes) {
  TailProbe tp;
  const TimePoint t0{};
  tp.sent("p1", 1, t0);
  tp.sent("p2", 2, t0);
  tp.sent("p1 again", 1, t0 + 10ms);
  ASSERT_TRUE(tp.due(t0 + 1s, kNoRtt));
  tp.sent("p2", 2, t0 + 1s);  // the probe itself: not counted
  const auto c = tp.counts();
  EXPECT_EQ(c.dataPackets, 3u);
  EXPECT_EQ(c.retransmittedPackets, 1u);
  EXPECT_EQ(c.probes, 1u);
}

}  // namespace
}  // namespace ambrel::rtc::detail
