/*
 * Checks the text log format through an in-memory sink. Fields bound using with() come before
 * those of the call, and values are quoted when empty or when they contain a space or an equals
 * sign.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"

using namespace ambrel;

TEST(Logger, TextRecordsQuotedWhenNeeded) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.with({{"visit", "0123456789abcdef"}}).info("visit ended", {{"outcome", "idle"}, {"bytes", 42}, {"note", "two words"},
                                                                 {"empty", ""}, {"eq", "a=b"}});
  // Debug records are below the default level, so this text must not reach the sink.
  log.debug("dropped");
  log.warn("careful", {{"error", Error("open x: no such file")}, {"retry_in", std::chrono::seconds(4)}});
  std::string text = sink->text();
  // The zone may be Z or a numeric offset, since it can vary with the machine.
  std::regex first(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="visit ended" visit=0123456789abcdef outcome=idle bytes=42 note="two words" empty="" eq="a=b"\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find(R"(level=WARN msg=careful error="open x: no such file" retry_in=4s)"), std::string::npos) << text;
}
