#include "inbox/folder_size.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(MeasureFolderSize, CountsRegularFilesBelowAndFollowsNoLinks) {
  TempDir tmp;
  tmp.write("a/one", std::string(100, 'x'));
  tmp.write("a/b/two", std::string(20, 'x'));
  tmp.write("a/b/c/three", std::string(3, 'x'));
  tmp.write("outside/big", std::string(5000, 'x'));
  ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), (tmp.path() + "/a/b/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/outside/big").c_str(), (tmp.path() + "/a/filelink").c_str()), 0);
  EXPECT_EQ(measureFolderSize(tmp.path() + "/a", 1000), 123);
  EXPECT_EQ(measureFolderSize(tmp.path() + "/missing", 1000), 0);
  // The cap counts entries, the folder itself first: a, one, b, (filelink) ...
  // A cap of 1 stops before any file.
  EXPECT_EQ(measureFolderSize(tmp.path() + "/a", 1), 0);
}

// A stepped clock: the figure is walked again only once it is old, and that
// walk runs behind the call that found it old.
TEST(FolderSize, GivesTheLastFigureAndWalksAgainWhenItIsOld) {
  TempDir tmp;
  tmp.write("inbox/one", std::string(10, 'x'));
  tmp.write("other/two", std::string(7, 'x'));
  std::atomic<int64_t> nowMs{0};
  FolderSize size(1000, 10000ms, [&] { return FolderSize::Clock::time_point(std::chrono::milliseconds(nowMs.load())); });
  const std::string inbox = tmp.path() + "/inbox";

  EXPECT_EQ(size.Of(inbox), 10);  // the first figure is measured at once
  tmp.write("inbox/new", std::string(5, 'x'));
  nowMs = 9999;
  EXPECT_EQ(size.Of(inbox), 10);  // still young: not walked again
  nowMs = 10000;
  EXPECT_EQ(size.Of(inbox), 10);  // old: given, and a walk starts
  EXPECT_TRUE(testing::waitFor([&] { return size.Of(inbox) == 15; }, 10s));

  // Another folder (the owner moved the Inbox) is measured at once.
  EXPECT_EQ(size.Of(tmp.path() + "/other"), 7);
  EXPECT_EQ(size.Of(inbox), 15);
}

// A walk under way when the folder changes, and when the object goes away.
TEST(FolderSize, AWalkOfTheFolderBeforeIsDropped) {
  TempDir tmp;
  for (int i = 0; i < 2000; ++i) tmp.write("inbox/d" + std::to_string(i) + "/f", "x");
  tmp.write("other/two", std::string(7, 'x'));
  std::atomic<int64_t> nowMs{0};
  {
    FolderSize size(100000, 1ms, [&] { return FolderSize::Clock::time_point(std::chrono::milliseconds(nowMs.load())); });
    const std::string inbox = tmp.path() + "/inbox";
    EXPECT_EQ(size.Of(inbox), 2000);
    nowMs = 5;
    EXPECT_EQ(size.Of(inbox), 2000);  // starts a walk of inbox
    EXPECT_EQ(size.Of(tmp.path() + "/other"), 7);
    // When the walk of inbox ends, the figure stays the other folder's.
    EXPECT_TRUE(testing::waitFor([&] { return !size.walking(); }, 10s));
    EXPECT_EQ(size.Of(tmp.path() + "/other"), 7);
    nowMs = 100;
    size.Of(inbox);  // a walk may be under way when size is destroyed
  }
}

}  // namespace
}  // namespace ambrel
