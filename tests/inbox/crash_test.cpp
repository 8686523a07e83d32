// A process writing to the Inbox is killed (SIGKILL) at arbitrary points; the
// folder is then reopened and every conversation must be whole: records that
// parse, transcripts made of whole blocks, every listed attachment present,
// and no leftovers of unfinished transfers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "fixture.h"
#include "inbox/inbox.h"

namespace ambrel {
namespace {

using testing::RecordingSession;
using testing::TempDir;

InboxOptions childOptions(const std::string& home) {
  InboxOptions o;
  o.home = [home]() -> Result<std::string> { return home; };
  o.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  return o;
}

// The child: stores messages with attachments, replies and moves
// conversations in and out of Spam, reporting each step on `progress`.
[[noreturn]] void writer(const std::string& settings, const std::string& home, int progress, unsigned seed) {
  auto in = Inbox::OpenInbox(settings, {}, Logger::discard(), childOptions(home));
  std::mt19937 rng(seed);
  std::string big(300000, 'a');
  for (int i = 0;; i++) {
    auto s = std::make_shared<RecordingSession>("198.51.100." + std::to_string(i % 200));
    s->form = VisitorForm{"Writer " + std::to_string(rng() % 7), "w@example.com"};
    auto incoming = in->incomingDir();
    std::vector<ReceivedFile> files;
    for (int f = 0; f < 2 && incoming; f++) {
      std::string p = *incoming + "/.incoming-" + randomHex(6);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      (void)!::write(fd, big.data(), 1000 + rng() % big.size());
      ::close(fd);
      files.push_back({p, "notes.txt", ".txt", 1});
    }
    auto token = in->storeVisitorMessage(s, std::string(1 + rng() % 3000, 'x') + "\nend", files);
    char b = 1;
    (void)!::write(progress, &b, 1);
    auto list = in->List();
    if (!list.empty()) {
      const auto& c = list[rng() % list.size()];
      (void)in->Reply(c.ref, std::string(1 + rng() % 2000, 'r'));
      (void)!::write(progress, &b, 1);
      if (rng() % 4 == 0) (void)in->SetSpam(c.ref, !c.spam);
      (void)!::write(progress, &b, 1);
    }
  }
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

void checkConversation(const std::string& folder) {
  std::string recPath = folder + "/conversation.json";
  if (!pathExists(recPath)) return;  // a folder made just before the kill: never listed
  auto text = readFile(recPath);
  ASSERT_TRUE(text);
  auto rec = decodeRecord(*text);
  ASSERT_TRUE(rec) << folder << ": " << rec.error().message();
  ASSERT_FALSE(rec->messages.empty()) << folder;
  for (const auto& m : rec->messages)
    for (const auto& f : m.files) EXPECT_TRUE(pathExists(folder + "/" + f)) << folder << "/" << f;
  auto transcript = readFile(folder + "/messages.txt");
  if (!transcript) return;
  // Whole blocks only, each one a message of the record, in order (a kill
  // between the record and the transcript may leave a message out).
  EXPECT_TRUE(transcript->empty() || transcript->ends_with("\n\n")) << folder;
  size_t next = 0;
  for (size_t pos = 0; pos < transcript->size();) {
    size_t end = transcript->find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << folder;
    std::string block = transcript->substr(pos, end + 2 - pos);
    pos = end + 2;
    while (next < rec->messages.size() && transcriptBlock(*rec, rec->messages[next]) != block) next++;
    ASSERT_LT(next, rec->messages.size()) << folder << ": a block that is no message:\n" << block;
    next++;
  }
}

TEST(InboxCrash, KilledWritersLeaveWholeConversations) {
  TempDir tmp;
  std::string settings = tmp.sub("settings"), home = tmp.sub("home");
  std::string dir = home + "/Ambrel/Inbox";
  std::mt19937 rng(12345);
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; round++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(settings, home, fds[1], static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    // Let it make a random amount of progress, then kill it mid-work.
    int steps = 1 + static_cast<int>(rng() % 12);
    char b;
    for (int i = 0; i < steps; i++)
      if (::read(fds[0], &b, 1) != 1) break;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto in = Inbox::OpenInbox(settings, {}, Logger::discard(), childOptions(home));
    ASSERT_EQ(in->Dir(), dir);
    EXPECT_TRUE(names(dir + "/.incoming").empty()) << "round " << round;
    for (const auto& n : names(dir)) {
      if (n[0] == '.' || n == "Spam" || !isDir(dir + "/" + n)) continue;
      checkConversation(dir + "/" + n);
    }
    for (const auto& n : names(dir + "/Spam")) checkConversation(dir + "/Spam/" + n);
    if (::testing::Test::HasFailure()) return;
  }
  auto in = Inbox::OpenInbox(settings, {}, Logger::discard(), childOptions(home));
  EXPECT_GT(in->List().size(), 0u);
}

}  // namespace
}  // namespace ambrel
