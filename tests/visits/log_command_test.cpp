// The `log` command as the owner runs it.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "base/files.h"
#include "base/strings.h"
#include "visits/request_log.h"

namespace ambrel {
namespace {

using testing::TempDir;

TEST(LogCommandTest, PrintsTheLastVisits) {
  TempDir dir;
  std::string data = dir.sub("settings");
  // HOME points into the temporary folder and the empty value unsets the variable, so the owner's
  // real settings play no part.
  std::map<std::string, std::string> env = {{"HOME", dir.path()}, {"AMBRELNODE_DATA_DIR", ""}};

  // The data folder doesn't exist yet; that counts as an empty log, not an error.
  auto empty = testing::runProgram(testing::binary(), {"log", "--data-dir", data}, env);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No visits logged yet.\n");

  RequestLog log(data, Logger::discard());
  ASSERT_TRUE(mkdirAll(data, 0700));
  // Entry i has 100 * i bytes; the last one, with 700, has no address.
  for (int i = 0; i < 8; ++i) {
    log.Add(std::chrono::system_clock::now(), "000000000000000" + std::to_string(i), "closed", "connected",
            i == 7 ? "" : "203.0.113.5", {"/"}, 100 * i, 1.25);
  }
  auto five = testing::runProgram(testing::binary(), {"log", "-n", "5", "--data-dir", data}, env);
  EXPECT_EQ(five.status, 0) << five.err;
  auto lines = split(five.out, "\n");
  // Five lines plus the empty piece after the final newline. lines[4] is the newest visit, whose
  // missing address prints as "-".
  ASSERT_EQ(lines.size(), 6u) << five.out;
  EXPECT_NE(lines[4].find("  closed           -               ice=connected       1.2s      700 bytes  /"),
            std::string::npos)
      << lines[4];

  auto all = testing::runProgram(testing::binary(), {"log", "--data-dir", data}, env);
  // Eight visits plus the empty piece; without -n all eight fit.
  EXPECT_EQ(split(all.out, "\n").size(), 9u);

  auto bad = testing::runProgram(testing::binary(), {"log", "-n", "many", "--data-dir", data}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("ambrelnode:"), std::string::npos) << bad.err;
  // A number that parses but is negative is refused as well.
  auto negative = testing::runProgram(testing::binary(), {"log", "-n=-3", "--data-dir", data}, env);
  EXPECT_EQ(negative.status, 1);
}

}  // namespace
}  // namespace ambrel
