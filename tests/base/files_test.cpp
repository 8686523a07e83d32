#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <dirent.h>

#include "base/files.h"
#include "base/json.h"
#include "support/small_disk.h"
#include "support/test_support.h"

using namespace ambrel;
using ambrel::testing::TempDir;

namespace {
std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> out;
  DIR* dir = opendir(d.c_str());
  while (auto* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(dir);
  return out;
}
}  // namespace

TEST(WriteFileAtomic, WritesWithModeAndLeavesNoTemp) {
  TempDir t;
  std::string p = t.sub("state");
  ASSERT_TRUE(writeFileAtomic(p, "one\n", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "two\n", 0600));
  EXPECT_EQ(t.read("state"), "two\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"state"});
}

TEST(WriteFileAtomic, FailedRenameLeavesTargetAndNoTemp) {
  TempDir t;
  // The target is a non-empty folder: the rename must fail.
  t.write("target/keep", "x");
  auto st = writeFileAtomic(t.sub("target"), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(t.read("target/keep"), "x");
  EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, MissingFolderFails) {
  TempDir t;
  auto st = writeFileAtomic(t.sub("no/such/file"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotExist);
}

// A writer killed at random moments never leaves a torn file: every read sees
// one whole JSON document.
TEST(WriteFileAtomic, SurvivesKillDuringWrites) {
  TempDir t;
  std::string p = t.sub("doc.json");
  ASSERT_TRUE(writeFileAtomic(p, R"({"n":0})", 0600));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string pad(64 * 1024, 'x');
      for (int i = 1;; ++i) {
        json::Json v = json::Json::object();
        v["n"] = i;
        v["pad"] = pad;
        (void)writeFileAtomic(p, json::encode(v), 0600);
      }
    }
    usleep(static_cast<useconds_t>(2000 + (round * 1237) % 9000));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    auto got = readBounded(p, 1 << 20);
    ASSERT_TRUE(got);
    auto v = json::decode(*got, 1 << 20);
    ASSERT_TRUE(v) << "torn file after kill in round " << round;
    EXPECT_TRUE(v->contains("n"));
  }
}

TEST(RemoveInterruptedWrites, RemovesOnlyLeftoverTemporaryFiles) {
  TempDir t;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".webrtc_port.tmp20OZ5M", true},  // left by a kill between create and rename
      {".identity.json.tmpab12CD", true},
      {"identity.json", false},           // the files themselves
      {".tmpabcdef", false},              // no name before the mark
      {".notes.tmp", false},              // no mkstemp suffix
      {".notes.tmpab-12C", false},        // not mkstemp's characters
      {"notes.tmpab12CD", false},         // not hidden: not ours
      {".notes.tmpab12CDE", false},       // seven characters
  };
  for (const auto& c : cases) ASSERT_TRUE(writeFileAtomic(t.sub(c.name), "x", 0600)) << c.name;
  ASSERT_EQ(::mkdir(t.sub(".folder.tmpAAAAAA").c_str(), 0700), 0);  // a folder is never removed
  EXPECT_EQ(removeInterruptedWrites(t.path()), 2);
  for (const auto& c : cases) EXPECT_EQ(pathExists(t.sub(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(isDir(t.sub(".folder.tmpAAAAAA")));
  EXPECT_EQ(removeInterruptedWrites(t.sub("missing")), 0);
}

TEST(ReadBounded, ExactLimitPassesOneMoreFails) {
  TempDir t;
  t.write("f", std::string(100, 'a'));
  auto ok = readBounded(t.sub("f"), 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);
  auto big = readBounded(t.sub("f"), 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), t.sub("f") + " is larger than 99 bytes");
  auto missing = readBounded(t.sub("none"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotExist);
}

TEST(Paths, CleanJoinBaseDir) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {{"", "."}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../a", "../a"}, {"/", "/"},
                        {"a/", "a"}};
  for (const auto& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
  EXPECT_EQ(pathJoin("/a/", "b"), "/a/b");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

TEST(MkdirAll, CreatesParentsWithMode) {
  TempDir t;
  ASSERT_TRUE(mkdirAll(t.sub("x/y/z"), 0700));
  struct stat st;
  ASSERT_EQ(stat(t.sub("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  t.write("file", "x");
  EXPECT_FALSE(mkdirAll(t.sub("file/sub"), 0700));
}

// On a full disk the replacement fails with the disk's own error, the old
// content stays whole, no temporary file is left behind, and the next write
// after space comes back succeeds. Covers a state file (small) and a larger
// document that meets the end of the disk halfway.
TEST(WriteFileAtomic, AFullDiskFailsCleanlyKeepsTheOldFileAndRecovers) {
  auto out = ambrel::testing::onSmallDisk(256 * 1024, [](const std::string& dir) -> std::string {
    std::string p = dir + "/state";
    if (!writeFileAtomic(p, "old\n", 0600)) return "the first write failed";
    const std::string filler = "filler";
    const std::string fillerPath = dir + "/" + filler;
    // {size of the new content, room left on the disk}: none at all, and
    // room for part of it, so that the write starts and then meets the end.
    for (auto [size, room] : {std::pair<size_t, size_t>{3, 0}, {100 * 1024, 40 * 1024}}) {
      size_t filled = ambrel::testing::fillDisk(dir, filler);
      if (room > 0 && ::truncate(fillerPath.c_str(), static_cast<off_t>(filled - room)) != 0) return "truncate failed";
      auto st = writeFileAtomic(p, std::string(size, 'n'), 0600);
      if (st) return "a write to a full disk reported success (size " + std::to_string(size) + ")";
      if (st.error().message().find("No space left on device") == std::string::npos &&
          st.error().message().find("no space left on device") == std::string::npos)
        return "unexpected error: " + st.error().message();
      auto now = readFile(p);
      if (!now || *now != "old\n") return "the old content was not kept";
      for (const auto& n : listDir(dir)) {
        if (n != "state" && n != filler) return "left behind: " + n;
      }
      // Space comes back: the next write succeeds.
      ::unlink((dir + "/" + filler).c_str());
      if (!writeFileAtomic(p, std::string(size, 'n'), 0600)) return "no recovery once space came back";
      if (!writeFileAtomic(p, "old\n", 0600)) return "could not put the old content back";
    }
    return {};
  });
  if (!out.skipped.empty()) GTEST_SKIP() << out.skipped;
  EXPECT_EQ(out.failure, "");
}
