/*
 * Exercises the request log from a single JSON line up to the printed command output. Entries with
 * a fixed time are encoded and decoded, added through RequestLog to files in a temporary folder,
 * and read back with TailRequestLog and CountRequestLog. The tail returns entries that decode
 * while the count returns lines, and several tests compare the two to find damaged lines. The
 * history lies in requests.log and the older requests.log.old, so writing both by hand stands in
 * for a rotation.
 */
#include "visits/request_log.h"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
using testing::readFileOrEmpty;

SysTime at(int64_t unixSeconds, int64_t nanos = 0) {
  return SysTime(std::chrono::seconds(unixSeconds)) +
         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

// Fixed time and sizes make the encoding repeatable: a test can call this again with the same
// visit and compare the result byte for byte with a line in the file.
VisitEntry entry(std::string visit, std::string outcome = "closed") {
  VisitEntry e;
  e.time = at(1767225600, 120000000);
  e.visit = std::move(visit);
  e.outcome = std::move(outcome);
  e.ice = "connected";
  e.ip = "203.0.113.7";
  e.paths = {"/", "/style.css"};
  e.bytes = 12345;
  e.secs = 12.3;
  return e;
}

TEST(VisitEntryTest, EncodesKeysInOrderAndOmitsEmptyOnes) {
  VisitEntry e = entry("0123456789abcdef");
  std::string time = formatRFC3339Local(e.time);
  EXPECT_EQ(encodeVisitEntry(e),
            R"({"time":")" + time +
                R"(","visit":"0123456789abcdef","outcome":"closed","ice":"connected","ip":"203.0.113.7","paths":["/","/style.css"],"bytes":12345,"secs":12.3})");

  // With ip, paths and secs left unset their keys vanish, while bytes is written even at 0.
  VisitEntry bare;
  bare.time = at(1767225600);
  bare.visit = "0123456789abcdef";
  bare.outcome = "never connected";
  bare.ice = "failed";
  std::string line = encodeVisitEntry(bare);
  EXPECT_EQ(line, R"({"time":")" + formatRFC3339Local(bare.time) +
                      R"(","visit":"0123456789abcdef","outcome":"never connected","ice":"failed","bytes":0})");

  bare.secs = 5;
  EXPECT_NE(encodeVisitEntry(bare).find(R"("bytes":0,"secs":5})"), std::string::npos);
}

TEST(VisitEntryTest, TimeKeepsNanosecondsWithoutTrailingZeros) {
  VisitEntry e = entry("0123456789abcdef");
  e.time = at(1767225600, 120000000);
  std::string line = encodeVisitEntry(e);
  EXPECT_NE(line.find(".12"), std::string::npos) << line;
  EXPECT_EQ(line.find(".120"), std::string::npos) << line;
  auto back = decodeVisitEntry(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->time, e.time);
  EXPECT_EQ(back->paths, e.paths);
  EXPECT_EQ(back->secs, 12.3);
  EXPECT_EQ(back->bytes, 12345);
}

// Tenths are cut, not rounded: 12340 ms gives 12.3, 1999 ms stays at 1.9 instead of becoming 2.0,
// and 99 ms gives 0.0. A negative duration also becomes 0.0.
TEST(VisitEntryTest, DurationsAreTruncatedToTenths) {
  using namespace std::chrono;
  EXPECT_EQ(truncatedTenths(milliseconds(12340)), 12.3);
  EXPECT_EQ(truncatedTenths(milliseconds(99)), 0.0);
  EXPECT_EQ(truncatedTenths(milliseconds(100)), 0.1);
  EXPECT_EQ(truncatedTenths(milliseconds(1999)), 1.9);
  EXPECT_EQ(truncatedTenths(nanoseconds(-5)), 0.0);
}

TEST(VisitEntryTest, RejectsLinesThatAreNotEntries) {
  for (const char* bad : {"", "not json", "[1,2]", R"({"visit":5})", R"({"time":"yesterday"})",
                          R"({"paths":"/"})", R"({"paths":[1]})", R"({"bytes":"12"})"}) {
    EXPECT_FALSE(decodeVisitEntry(bad)) << bad;
  }
  // Keys match whatever their letter case, unknown keys are ignored, and missing ones, here the
  // time, do not make the line invalid.
  auto ok = decodeVisitEntry(R"({"VISIT":"abc","Bytes":7,"extra":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->visit, "abc");
  EXPECT_EQ(ok->bytes, 7);
}

class RequestLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string logPath() const { return dir.sub("requests.log"); }
  std::string oldPath() const { return dir.sub("requests.log.old"); }
};

TEST_F(RequestLogTest, AddAppendsOneLinePerVisitWithOwnerOnlyMode) {
  RequestLog log(dir.path(), Logger::discard());
  log.Add(entry("0000000000000001"));
  // 0.04 seconds is under a tenth, so the line ends at bytes with no secs key; the empty address
  // and path list are left out too.
  log.Add(at(1767225601), "0000000000000002", "idle", "connected", "", {}, 0, 0.04);
  std::string text = dir.read("requests.log");
  auto lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  EXPECT_NE(lines[1].find(R"("outcome":"idle","ice":"connected","bytes":0})"), std::string::npos) << lines[1];
  struct stat st{};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RequestLogTest, RotatesFromOneMebibyteOn) {
  RequestLog log(dir.path(), Logger::discard());
  // One byte under the limit: appended.
  dir.write("requests.log", std::string(1048575, 'x'));
  // The size is looked at before the append, so at 1048575 bytes the entry still goes into the
  // same file and carries it past the limit.
  log.Add(entry("0000000000000001"));
  EXPECT_FALSE(pathExists(oldPath()));
  EXPECT_GT(readFileOrEmpty(logPath()).size(), 1048575u);

  // At the limit: moved to .old first, replacing the older generation.
  dir.write("requests.log.old", "older\n");
  dir.write("requests.log", std::string(1048576, 'y'));
  log.Add(entry("0000000000000002"));
  EXPECT_EQ(readFileOrEmpty(oldPath()), std::string(1048576, 'y'));
  std::string current = readFileOrEmpty(logPath());
  EXPECT_EQ(current, encodeVisitEntry(entry("0000000000000002")) + "\n");
}

TEST_F(RequestLogTest, UnwritableFolderIsAWarningNotAFailure) {
  auto sink = std::make_shared<MemorySink>();
  RequestLog log(dir.sub("missing/folder"), Logger(sink));
  log.Add(entry("0000000000000001"));
  EXPECT_TRUE(sink->contains("could not write the request log")) << sink->text();
}

// A full disk takes entries only whole: one that does not fit is lost
// (a warning at most), the lines before it stay, and once space comes back
// the next entry is a line of its own that reads back.
TEST(RequestLogFullDisk, AnEntryThatDoesNotFitLeavesNoTornLine) {
  auto out = testing::onSmallDisk(64 * 1024, [](const std::string& dir) -> std::string {
    RequestLog log(dir, Logger::discard());
    log.Add(entry("0000000000000001"));
    testing::fillDisk(dir);
    // Long entries until one meets the end of the disk partway (the file's
    // last page has room for a part of it) and the next finds no room at all.
    VisitEntry big = entry("0000000000000002");
    // Forty paths of 91 characters make a line of nearly 4 KB, so forty such entries need far more
    // than the 64 KiB disk.
    for (int i = 0; i < 40; i++) big.paths.push_back("/" + std::string(90, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 40; i++) log.Add(big);
    int64_t stored = CountRequestLog(dir);
    auto tail = TailRequestLog(dir, 1000);
    // The count takes any line and the tail takes those that decode, so a half-written entry shows
    // as a difference between the two.
    if (!tail || static_cast<int64_t>(tail->size()) != stored)
      return fmt::format("{} lines but {} entries: a torn line", stored, tail ? tail->size() : 0);
    auto text = readFileOrEmpty(dir + "/requests.log");
    if (text.empty() || text.back() != '\n') return "the log does not end with a whole line";
    ::unlink((dir + "/filler").c_str());
    // Had part of an entry stayed at the end of the file, this one would be glued to it and would
    // not decode; exactly one more entry than before proves the file ended at a line feed.
    log.Add(entry("0000000000000003"));
    auto after = TailRequestLog(dir, 1000);
    if (!after || static_cast<int64_t>(after->size()) != stored + 1 || after->back().visit != "0000000000000003")
      return "the entry after space came back was lost";
    if (CountRequestLog(dir) != stored + 1) return "a line that is no entry";
    return {};
  });
  if (!out.skipped.empty()) GTEST_SKIP() << out.skipped;
  EXPECT_EQ(out.failure, "");
}

TEST_F(RequestLogTest, ConcurrentAddsNeverInterleave) {
  RequestLog log(dir.path(), Logger::discard());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto e = entry(fmt::format("{:016x}", t * 1000 + i));
        e.paths.assign(50, std::string(200, 'p'));  // long lines: about 10 KiB each
        log.Add(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Rotation happened on the way (800 lines of ~10 KiB), and every line is whole.
  EXPECT_TRUE(pathExists(oldPath()));
  // The total is not compared with 800, since a further rotation replaces the older file and its
  // entries are gone; what must hold is that the lines left decode.
  int64_t count = CountRequestLog(dir.path());
  auto all = TailRequestLog(dir.path(), 100000);
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<int64_t>(all->size()), count);
  EXPECT_GT(count, 0);
}

TEST_F(RequestLogTest, TailJoinsOldAndCurrentOldestFirst) {
  std::string oldText, curText;
  // Ids 0 to 4 go to the old file and 5 to 24 to the current one. A tail of 20 is then met by the
  // current file alone and starts at 5, while 30 reaches into the old file and returns the 25
  // there are.
  for (int i = 0; i < 5; ++i) oldText += encodeVisitEntry(entry(fmt::format("{:016x}", i))) + "\n";
  for (int i = 5; i < 25; ++i) curText += encodeVisitEntry(entry(fmt::format("{:016x}", i))) + "\n";
  dir.write("requests.log.old", oldText);
  dir.write("requests.log", curText);

  auto last20 = TailRequestLog(dir.path(), 20);
  ASSERT_TRUE(last20);
  ASSERT_EQ(last20->size(), 20u);
  EXPECT_EQ(last20->front().visit, fmt::format("{:016x}", 5));
  EXPECT_EQ(last20->back().visit, fmt::format("{:016x}", 24));

  auto all = TailRequestLog(dir.path(), 30);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 25u);
  EXPECT_EQ(all->front().visit, fmt::format("{:016x}", 0));

  auto none = TailRequestLog(dir.path(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(CountRequestLog(dir.path()), 25);
}

// Five lines are counted: three entries, the broken one and the empty one. The tail drops the last
// two, accepts a carriage return before the line feed, and still reads the final line without one.
TEST_F(RequestLogTest, BrokenLinesAreSkippedButCounted) {
  std::string text = encodeVisitEntry(entry("0000000000000001")) + "\n" + "{broken\n" + "\n" +
                     encodeVisitEntry(entry("0000000000000002")) + "\r\n" +
                     encodeVisitEntry(entry("0000000000000003"));  // no final line feed
  dir.write("requests.log", text);
  auto all = TailRequestLog(dir.path(), 20);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].visit, "0000000000000002");
  EXPECT_EQ(CountRequestLog(dir.path()), 5);
}

// The long line is one byte over 1 MiB. Reading the old file ends there, which loses entry 2
// behind it, but the current file is still read, so both the tail and the count give 2: entries 1
// and 3.
TEST_F(RequestLogTest, ReadingStopsAtAnOverlongLine) {
  std::string text = encodeVisitEntry(entry("0000000000000001")) + "\n" + std::string(1048577, 'z') + "\n" +
                     encodeVisitEntry(entry("0000000000000002")) + "\n";
  dir.write("requests.log.old", text);
  dir.write("requests.log", encodeVisitEntry(entry("0000000000000003")) + "\n");
  auto all = TailRequestLog(dir.path(), 20);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].visit, "0000000000000001");
  EXPECT_EQ((*all)[1].visit, "0000000000000003");
  EXPECT_EQ(CountRequestLog(dir.path()), 2);
}

TEST_F(RequestLogTest, MissingFilesGiveNothing) {
  auto all = TailRequestLog(dir.sub("nope"), 20);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(CountRequestLog(dir.sub("nope")), 0);
}

TEST_F(RequestLogTest, LogCommandPrintsTheLastVisits) {
  std::ostringstream empty;
  ASSERT_TRUE(printRequestLog(dir.path(), 20, empty));
  EXPECT_EQ(empty.str(), "No visits logged yet.\n");

  RequestLog log(dir.path(), Logger::discard());
  // Seven entries plus the bare one make eight; the last five are ids 3 to 6 and then the bare
  // one, so lines[0] is visit 3 and lines[4] the bare visit.
  for (int i = 0; i < 7; ++i) log.Add(entry(fmt::format("{:016x}", i)));
  VisitEntry bare = entry("00000000000000ff", "never connected");
  bare.ip.clear();
  bare.paths.clear();
  bare.ice = "failed";
  bare.bytes = 0;
  bare.secs = 45.0;
  log.Add(bare);

  std::ostringstream out;
  ASSERT_TRUE(printRequestLog(dir.path(), 5, out));
  auto lines = split(out.str(), "\n");
  ASSERT_EQ(lines.size(), 6u);  // five lines and the final empty piece
  // Both expected lines can use this one time, because entry() gives its visits the same. A
  // missing address and missing paths print as a dash.
  std::string when = formatLocal(bare.time, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(lines[4], when + "  never connected  -               ice=failed         45.0s        0 bytes  -");
  EXPECT_EQ(lines[0], when + "  closed           203.0.113.7     ice=connected      12.3s    12345 bytes  / /style.css");

  std::ostringstream bad;
  auto st = printRequestLog(dir.path(), -1, bad);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace ambrel
