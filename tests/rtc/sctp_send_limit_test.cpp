#include "rtc/sctp/send_limit.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel::rtc::detail {
namespace {

// Steps of fitting one association's buffer: round trips reported, pump
// turns ending, and what the buffer should then be (applied when it differs).
struct Step {
  enum Kind { Rtt, Pump, Want } kind;
  uint32_t value = 0;  // Rtt: ms; Pump: the blocked message's size (0: not blocked); Want: the expected limit (0: none)
  bool expect = false;  // Rtt, Pump: what the call says
};

TEST(SendLimitFit, FollowsTheShortestRoundTripAndMessagesTooLargeForTheBuffer) {
  constexpr uint32_t kNone = 0;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"full size until a round trip is known", {{Step::Want, kNone}}},
      {"a short path shrinks it, a longer round trip later changes nothing",
       {{Step::Rtt, 2, true}, {Step::Want, sendLimitFor(2)}, {Step::Rtt, 5, false}, {Step::Rtt, 2, false},
        {Step::Want, kNone}}},
      {"a shorter one shrinks it further",
       {{Step::Rtt, 5, true}, {Step::Want, sendLimitFor(5)}, {Step::Rtt, 0, true}, {Step::Want, sendLimitFor(0)}}},
      {"a blocked message larger than the buffer raises it until nothing waits",
       {{Step::Rtt, 0, true}, {Step::Want, sendLimitFor(0)}, {Step::Pump, 65536, true},
        {Step::Want, 65536 + uint32_t(kSendSlack)}, {Step::Pump, 65536, false}, {Step::Pump, 0, true},
        {Step::Want, sendLimitFor(0)}}},
      {"a blocked message that fits changes nothing",
       {{Step::Rtt, 0, true}, {Step::Want, sendLimitFor(0)}, {Step::Pump, 1000, false}, {Step::Want, kNone}}},
      {"a larger message waiting keeps the larger room",
       {{Step::Rtt, 0, true}, {Step::Want, sendLimitFor(0)}, {Step::Pump, 200000, true},
        {Step::Want, 200000 + uint32_t(kSendSlack)}, {Step::Pump, 65536, false},
        {Step::Want, kNone}}},
  };
  for (const auto& c : cases) {
    SendLimitFit fit;
    int n = 0;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::Rtt: EXPECT_EQ(fit.noteRoundTrip(s.value), s.expect) << c.what << ", step " << n; break;
        case Step::Pump: EXPECT_EQ(fit.notePump(s.value != 0, s.value), s.expect) << c.what << ", step " << n; break;
        case Step::Want: {
          auto w = fit.wanted();
          EXPECT_EQ(w.value_or(kNone), s.value) << c.what << ", step " << n;
          if (w) {
            fit.applied(*w);
            EXPECT_EQ(fit.limit(), *w) << c.what;
          }
          break;
        }
      }
      ++n;
    }
  }
}

TEST(SendLimitFit, SettledAndPending) {
  SendLimitFit fit;
  EXPECT_FALSE(fit.settled());
  EXPECT_EQ(fit.minRtt(), kNoRtt);
  EXPECT_EQ(fit.limit(), kSendBuffer);
  fit.setPending(true);
  EXPECT_TRUE(fit.pending());
  EXPECT_FALSE(fit.wanted());  // nothing to change: nothing pending either
  EXPECT_FALSE(fit.pending());
  fit.noteRoundTrip(0);
  EXPECT_TRUE(fit.settled());
  fit.setPending(true);
  EXPECT_EQ(fit.wanted(), sendLimitFor(0));
  EXPECT_TRUE(fit.pending());  // until applied and asked again
}

}  // namespace
}  // namespace ambrel::rtc::detail
