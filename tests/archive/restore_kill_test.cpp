// A restore killed at random moments, again and again: every file is whole
// afterwards, the old content or the new, never a mix or a cut.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "archive_fixture.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

std::string pattern(const std::string& tag, size_t size) {
  std::string s;
  while (s.size() < size) s += tag;
  s.resize(size);
  return s;
}

class RestoreKillTest : public ArchiveTest {};

TEST_F(RestoreKillTest, EveryFileIsOldOrNewWheneverTheRestoreIsKilled) {
  // More files than one batch of renames holds, so kills land before, during
  // and after a batch is put in place; the archive also adds files.
  constexpr int kOld = 200, kNew = 320;
  constexpr size_t kSize = 40 * 1024;
  auto oldBody = [&](int i) { return pattern("old-" + std::to_string(i) + ";", kSize); };
  auto newBody = [&](int i) { return pattern("NEW+" + std::to_string(i) + "|", kSize + 17 * i); };
  const std::string oldId = "{\"public_key\":\"old\",\"private_key\":\"old\"}";
  const std::string newId = "{\"public_key\":\"new\",\"private_key\":\"new\",\"node_id\":\"abcdefgh\"}";

  TempDir src;
  src.write("data/identity.json", newId, 0600);
  for (int i = 0; i < kNew; ++i) src.write("public/f" + std::to_string(i), newBody(i));
  std::string archivePath = src.sub("node.tar.gz");
  {
    std::string gz = exportToMemory(src.sub("data"), src.sub("public"));
    std::FILE* f = std::fopen(archivePath.c_str(), "wb");
    std::fwrite(gz.data(), 1, gz.size(), f);
    std::fclose(f);
  }
  const int entries = 1 + kNew;

  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int mixed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(data());
    fs::remove_all(pub());
    SetUp();
    tmp.write("data/identity.json", oldId, 0600);
    for (int i = 0; i < kOld; ++i) tmp.write("public/f" + std::to_string(i), oldBody(i));

    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
      archive::RestoreOptions opts;
      opts.force = true;
      opts.onEntry = [&](std::string_view) { (void)!::write(progress[1], "e", 1); };
      auto st = archive::Restore(fd, data(), pub(), opts);
      ::_exit(st ? 0 : 1);
    }
    ::close(progress[1]);
    // Let a random number of entries finish, then kill wherever the child is.
    int wait = std::uniform_int_distribution<int>(0, entries - 1)(rng);
    char c;
    for (int got = 0; got < wait && ::read(progress[0], &c, 1) == 1; ++got) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);

    std::string id = tmp.read("data/identity.json");
    EXPECT_TRUE(id == oldId || id == newId) << "identity.json is torn: " << id.substr(0, 80);
    int news = 0;
    for (int i = 0; i < std::max(kOld, kNew); ++i) {
      std::string path = pub() + "/f" + std::to_string(i);
      if (!fs::exists(path)) {
        EXPECT_GE(i, kOld) << path << " vanished";
        continue;
      }
      std::string got = readFileOrEmpty(path);
      bool isOld = i < kOld && got == oldBody(i);
      bool isNew = i < kNew && got == newBody(i);
      EXPECT_TRUE(isOld || isNew) << path << " is torn (" << got.size() << " bytes)";
      news += isNew;
    }
    // Only our own temporary files may be left beside them.
    for (const auto& rel : treeOf(pub())) {
      if (rel[0] == '.') EXPECT_NE(rel.find(".restore-"), std::string::npos) << rel;
    }
    if (news > 0 && news < kNew) ++mixed;
  }
  std::cout << "[          ] kills that left old and new files side by side: " << mixed << " of 20\n";

  // And a restore that is not interrupted finishes the job over the leftovers.
  archive::RestoreOptions opts;
  opts.force = true;
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(archive::Restore(fd, data(), pub(), opts));
  ::close(fd);
  EXPECT_EQ(tmp.read("data/identity.json"), newId);
  for (int i = 0; i < kNew; ++i) EXPECT_EQ(tmp.read("public/f" + std::to_string(i)), newBody(i));
  // ...and clears the temporary files the killed ones left.
  for (const auto& rel : treeOf(pub())) EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
  for (const auto& rel : treeOf(data())) EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
}

}  // namespace
}  // namespace ambrel::testing
