/*
 * Tests the text and time helpers with tables of inputs and exact expected results: quoting,
 * durations, splitting, number parsing, UTF-8 repair and RFC 3339 times. The bad inputs matter as
 * much as the good ones, since the parsers must refuse a whole string rather than accept a valid
 * start.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timefmt.h"

using namespace ambrel;
using namespace std::chrono;

TEST(Quote, EscapesLikeGo) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatsLikeGo) {
  struct Case { nanoseconds d; const char* want; };
  // Once minutes or hours appear, the smaller units are kept even at zero: 3600s is 1h0m0s. Below
  // one second the unit shrinks instead, so 1500us is 1.5ms.
  const Case cases[] = {
      {0s, "0s"},          {4s, "4s"},          {60s, "1m0s"},         {1500ms, "1.5s"},
      {250ms, "250ms"},    {2h + 3min + 4s, "2h3m4s"}, {1ns, "1ns"}, {1500us, "1.5ms"},
      {-4s, "-4s"},        {90s, "1m30s"},      {3600s, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Text, SplitJoinTrim) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Splitting an empty string gives one empty piece, not an empty list.
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(trimSpace("  \t x y \r\n"), "x y");
  EXPECT_TRUE(equalFold("Public-Dir", "public-dir"));
  EXPECT_FALSE(equalFold("public", "publi"));
  long long v;
  EXPECT_TRUE(parseInt64("-5", v));
  EXPECT_EQ(v, -5);
  EXPECT_FALSE(parseInt64("5x", v));
  EXPECT_FALSE(parseInt64("", v));
  // Twenty nines exceed the 64-bit range, which must fail rather than wrap or clamp.
  EXPECT_FALSE(parseInt64("99999999999999999999", v));
}

TEST(Utf8, InvalidSequencesBecomeReplacement) {
  EXPECT_TRUE(validUtf8("h\xc3\xa9llo"));
  EXPECT_FALSE(validUtf8("\xc3"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Time, Rfc3339RoundTrip) {
  auto t = parseRFC3339("2026-03-01T12:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339UTC(*t), "2026-03-01T12:00:00Z");
  auto t2 = parseRFC3339("2026-03-01T13:30:00.25+01:30");
  ASSERT_TRUE(t2);
  // 13:30:00.25 at +01:30 is 12:00:00.25 UTC, so only the 250ms fraction separates the two times.
  EXPECT_EQ(duration_cast<milliseconds>(*t2 - *t).count(), 250);
  for (const char* bad : {"", "garbage", "2026-02-30T00:00:00Z", "2026-03-01 12:00:00Z", "2026-03-01T12:00:00",
                          "2026-03-01T12:00:00Zjunk", "2026-13-01T12:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Time, LocalFormatHasOffsetAndTrimmedFraction) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = *parseRFC3339("2026-03-01T12:00:00.5Z");
  EXPECT_EQ(formatRFC3339Local(t), "2026-03-01T12:00:00.5Z");
  EXPECT_EQ(formatLogTime(t), "2026-03-01T12:00:00.500Z");
  // POSIX zone strings count hours west of Greenwich, so CET-1 means one hour ahead of UTC. TZ is
  // process-wide, and tzset makes the C library read it again after each change.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Local(t), "2026-03-01T13:00:00.5+01:00");
  EXPECT_EQ(formatLocal(t, "%Y-%m-%d %H:%M"), "2026-03-01 13:00");
  unsetenv("TZ");
  tzset();
}
