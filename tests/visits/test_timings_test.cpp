/*
 * Checks how waiting times for test runs are read from text, in three layers: one duration, a
 * comma-separated list of key=duration items, and the environment value that may be absent. An
 * item's duration error carries the key in front, and the environment layer puts the variable's
 * name in front of that, so a message from the lowest layer is checked again further up.
 */
#include "visits/test_timings.h"

#include <gtest/gtest.h>

#include <memory>

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(TestTimings, Durations) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // The fraction must be exact to the nanosecond, 1.000000001s being 1000000001 ns, and parts add
  // up, as in 1m30s = 90 s. An hour is accepted while 61m and 2h are among the refused values.
  const Case good[] = {
      {"3s", 3s},         {"500ms", 500ms},    {"1.5s", 1500ms},  {"1m30s", 90s},      {"2m", 120s},
      {"250us", 250us},   {"250\xC2\xB5s", 250us}, {"10ns", 10ns}, {".5s", 500ms},      {"1h", 1h},
      {"0.25m", 15s},     {"1s500ms", 1500ms}, {"007s", 7s},      {"1.000000001s", 1000000001ns},
  };
  for (const auto& c : good) {
    auto d = parseTestDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // 0ms1s0 ends in a number without a unit, and 0.0000000001s is a tenth of a nanosecond, too
  // small to express.
  const char* bad[] = {"",    "3",  "s",   "3 s",  " 3s",  "3s ",  "-3s", "+3s", "0s",   "0ms1s0", "3sec",
                       "1e3s", "1..5s", ".s", "3S", "1.5.3s", "61m", "2h", "0.0000000001s", "3s,"};
  for (const char* b : bad) {
    auto d = parseTestDuration(b);
    EXPECT_FALSE(d) << "accepted " << quote(b);
    if (!d) {
      EXPECT_EQ(d.error().kind(), ErrorKind::Invalid) << b;
    }
  }
}

TEST(TestTimings, Items) {
  auto all = parseTestTimings("gather=2s,connect=10s,checks=1500ms,idle=3s,idlecheck=500ms,stall=5s,recheck=100ms");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->visit.gatherWait, 2s);
  EXPECT_EQ(all->visit.connectTimeout, 10s);
  EXPECT_EQ(all->visit.checkWait, 1500ms);
  EXPECT_EQ(all->visit.idleTimeout, 3s);
  EXPECT_EQ(all->visit.idleCheck, 500ms);
  EXPECT_EQ(all->channel.stall, 5s);
  EXPECT_EQ(all->channel.recheck, 100ms);

  // What is not named keeps the node's own value.
  auto some = parseTestTimings("idle=3s");
  ASSERT_TRUE(some);
  const WebRTCOptions defaults;
  EXPECT_EQ(some->visit.idleTimeout, 3s);
  EXPECT_EQ(some->visit.idleCheck, defaults.visit.idleCheck);
  // These are fixed numbers, not a comparison with the defaults, so a changed default has to be
  // changed here too.
  EXPECT_EQ(some->visit.connectTimeout, 45s);
  EXPECT_EQ(some->visit.checkWait, 10s);
  EXPECT_EQ(some->channel.stall, 30s);
  EXPECT_EQ(some->channel.recheck, 500ms);

  struct Bad {
    const char* text;
    const char* says;
  };
  const Bad bad[] = {
      {"", "no timings given"},
      {"idle=3s,", "empty item"},
      {",idle=3s", "empty item"},
      {"idle=3s,,stall=5s", "empty item"},
      {"idle", "is not key=duration"},
      {"idle=", "idle: empty duration"},
      {"idle=3", "idle: missing unit"},
      {"idle=soon", "idle: invalid duration"},
      {"idle=0s", "idle: duration \"0s\" must be positive"},
      {"idle=3s,idle=4s", "timing \"idle\" given twice"},
      {"Idle=3s", "unknown timing \"Idle\""},
      {"idle =3s", "unknown timing \"idle \""},
      {"idle= 3s", "idle: invalid duration"},
      {"timeout=3s", "unknown timing \"timeout\" (known: gather, connect, checks, idle, idlecheck, stall, recheck)"},
      {"stall=5s;idle=3s", "stall: unknown unit"},
      {"stall=5s idle=3s", "stall: unknown unit"},
  };
  for (const auto& b : bad) {
    auto r = parseTestTimings(b.text);
    ASSERT_FALSE(r) << "accepted " << quote(b.text);
    // The expected text may stand anywhere in the message, so a case can give just the part that
    // sets it apart.
    EXPECT_NE(r.error().message().find(b.says), std::string::npos) << b.text << " gave " << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << b.text;
  }
}

TEST(TestTimings, FromTheEnvironmentValue) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);

  // Unset or empty: the node's own timings, and not a word about it.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    // Three results are told apart: an error, success without a value, and success with timings.
    // Null and the empty string both give the second.
    auto r = testTimingsFrom(none, log);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(sink->text(), "");

  auto r = testTimingsFrom("idle=3s,idlecheck=500ms,stall=5s,connect=10s", log);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->visit.idleTimeout, 3s);
  // Every waiting time in effect is shown, the unchanged ones too.
  EXPECT_TRUE(sink->contains("level=WARN msg=\"test timings in effect\" gather=10s connect=10s checks=10s idle=3s "
                             "idlecheck=500ms stall=5s recheck=500ms"))
      << sink->text();

  // A bad value names the variable and logs nothing.
  auto quiet = std::make_shared<MemorySink>();
  auto bad = testTimingsFrom("idle=3x", Logger(quiet));
  ASSERT_FALSE(bad);
  // rfind with position 0 finds a match at the start or nowhere, so this checks that the message
  // begins with the variable's name.
  EXPECT_EQ(bad.error().message().rfind("AMBREL_TEST_TIMINGS: idle: unknown unit \"x\"", 0), 0u)
      << bad.error().message();
  EXPECT_EQ(quiet->text(), "");
}

}  // namespace
}  // namespace ambrel
