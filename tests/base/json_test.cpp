/*
 * Pins down the JSON wire format: the exact bytes written, and what the reader accepts or refuses.
 * Reading goes in two steps, decode for size and syntax, then get for one typed member.
 */
#include <gtest/gtest.h>

#include "base/json.h"

using namespace ambrel;
using json::Json;

TEST(WireJson, EncodesCompactInOrderWithEscapes) {
  Json v = Json::object();
  v["v"] = 1;
  v["type"] = "x<y>&z";
  v["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  v["bad"] = "a\xff";
  v["ctl"] = std::string("\x01\n", 2);
  // Members keep insertion order, and HTML characters and the two Unicode line separators are
  // escaped. The replacement character for the bad byte is expected as raw UTF-8, so it sits in an
  // ordinary literal between the raw ones, where \x escapes work.
  EXPECT_EQ(json::encode(v),
            R"({"v":1,"type":"x\u003cy\u003e\u0026z","sep":"\u2028\u2029","bad":"a)"
            "\xef\xbf\xbd"
            R"(","ctl":"\u0001\n"})");
}

TEST(WireJson, IndentedForm) {
  Json v = Json::object();
  v["a"] = "b";
  v["n"] = Json::array({1, 2});
  EXPECT_EQ(json::encodeIndent(v), "{\n  \"a\": \"b\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
}

TEST(WireJson, DecodeIsLenientAboutNamesStrictAboutTypes) {
  auto v = json::decode(R"({"Type":"a","TYPE":"b","n":5,"s":7})", 1000);
  ASSERT_TRUE(v);
  std::string type;
  ASSERT_TRUE(json::get(*v, "type", type));
  EXPECT_EQ(type, "b");  // last matching member wins
  int n = 0;
  ASSERT_TRUE(json::get(*v, "N", n));
  EXPECT_EQ(n, 5);
  std::string s;
  auto st = json::get(*v, "s", s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot unmarshal number"), std::string::npos);
  std::string absent = "keep";
  // A missing member counts as success and leaves the output untouched, so callers can preset a
  // default.
  EXPECT_TRUE(json::get(*v, "nothing", absent));
  EXPECT_EQ(absent, "keep");
}

TEST(WireJson, DecodeChecksSizeFirstAndRejectsGarbage) {
  std::string big(2000, ' ');
  // Blanks alone are not a valid document either, so the TooLarge kind shows that the limit is
  // applied before parsing.
  auto r = json::decode(big, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]"}) {
    EXPECT_FALSE(json::decode(bad, 1000)) << bad;
  }
  auto fixed = json::decode("{\"a\":\"\xff\"}", 100);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["a"], "\xef\xbf\xbd");
}

TEST(WireJson, IntegerRangeAndFloats) {
  auto v = *json::decode(R"({"big":99999999999,"f":1.5,"neg":-1})", 1000);
  int i = 0;
  // 99999999999 is beyond a 32-bit int but fits int64_t, so only the wider read below succeeds.
  EXPECT_FALSE(json::get(v, "big", i));
  EXPECT_FALSE(json::get(v, "f", i));
  uint64_t u = 0;
  EXPECT_FALSE(json::get(v, "neg", u));
  int64_t w = 0;
  EXPECT_TRUE(json::get(v, "big", w));
  EXPECT_EQ(w, 99999999999LL);
}
