// The Inbox on a disk that fills up (a small tmpfs of the test's own): a
// message that cannot be written is refused, never reported stored; the
// conversation already on disk stays whole; nothing half-written is listed
// to the owner; and once space comes back messages are stored again.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"
#include "inbox/inbox.h"
#include "support/small_disk.h"

namespace ambrel {
namespace {

using testing::RecordingSession;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string fullDiskSequence(const std::string& root) {
  std::string settings = root + "/settings", home = root + "/home";
  if (!mkdirAll(settings, 0700) || !mkdirAll(home, 0700)) return "cannot make the folders";
  InboxOptions o;
  o.home = [home]() -> Result<std::string> { return home; };
  o.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  auto in = Inbox::OpenInbox(settings, {}, Logger::discard(), o);
  if (!in->Problem().empty()) return "Inbox problem: " + in->Problem();

  auto ann = std::make_shared<RecordingSession>("198.51.100.7");
  auto form = in->checkForm("Ann", "ann@example.com", ann->ip);
  if (!form) return "form: " + form.error().message();
  ann->form = *form;
  if (auto t = in->storeVisitorMessage(ann, "first", {}); !t || t->empty()) return "the first message was not stored";
  auto list = in->List();
  if (list.size() != 1) return "want one conversation";
  std::string ref = list[0].ref;
  auto folder = in->ConvDir(ref);
  if (!folder) return "no folder";
  auto record = readFile(*folder + "/conversation.json");
  auto transcript = readFile(*folder + "/messages.txt");
  if (!record || !transcript) return "cannot read the conversation";
  auto before = entries(*folder);

  // An attachment that arrived before the disk filled up.
  auto incoming = in->incomingDir();
  if (!incoming) return "no incoming folder";
  std::string upload = *incoming + "/.incoming-full-disk";
  if (!writeFileAtomic(upload, std::string(5000, 'a'), 0600)) return "cannot write the upload";
  auto inboxBefore = entries(home + "/Ambrel/Inbox");

  // The disk is full.
  testing::fillDisk(root);
  if (in->storeVisitorMessage(ann, "with a file", {ReceivedFile{upload, "notes.txt", ".txt", 5000}}))
    return "a message with an attachment on a full disk was reported stored";
  if (entries(*folder) != before) return "the refused message's attachment stayed in the conversation folder";
  testing::fillDisk(root, "filler2");  // what the removed attachment gave back
  if (in->storeVisitorMessage(ann, "second " + std::string(3000, 'x'), {}))
    return "a message on a full disk was reported stored";
  auto recordNow = readFile(*folder + "/conversation.json");
  if (!recordNow || *recordNow != *record) return "the conversation record changed or was torn";
  auto transcriptNow = readFile(*folder + "/messages.txt");
  if (!transcriptNow || *transcriptNow != *transcript) return "the transcript changed";
  if (entries(*folder) != before) return "leftovers in the conversation folder";
  auto detail = in->Get(ref);
  if (!detail || detail->messages.size() != 1) return "the owner sees other than the one stored message";

  // A new visitor while the disk is full: refused, and nothing new is listed.
  auto bob = std::make_shared<RecordingSession>("198.51.100.8");
  auto bobForm = in->checkForm("Bob", "bob@example.com", bob->ip);
  if (!bobForm) return "form: " + bobForm.error().message();
  bob->form = *bobForm;
  if (in->storeVisitorMessage(bob, "hello", {})) return "a new conversation on a full disk was reported stored";
  if (in->List().size() != 1) return "a half-made conversation is listed";
  if (entries(home + "/Ambrel/Inbox") != inboxBefore) return "a refused conversation left a folder behind";

  // Space comes back: both are stored again, and the first conversation is
  // the first message plus the third, whole.
  ::unlink((root + "/filler").c_str());
  ::unlink((root + "/filler2").c_str());
  if (!in->storeVisitorMessage(ann, "third", {})) return "no recovery once space came back";
  auto after = in->Get(ref);
  if (!after || after->messages.size() != 2 || after->messages[0].text != "first" || after->messages[1].text != "third")
    return "the conversation after recovery is not first + third";
  auto t2 = in->storeVisitorMessage(bob, "hello", {});
  if (!t2 || t2->empty()) return "a new conversation after recovery was not stored";
  if (in->List().size() != 2) return "want two conversations after recovery";
  auto transcriptAfter = readFile(*folder + "/messages.txt");
  if (!transcriptAfter || transcriptAfter->find("second") != std::string::npos ||
      transcriptAfter->find("third") == std::string::npos)
    return "the transcript after recovery is wrong";
  return {};
}

TEST(InboxFullDisk, RefusesWhatItCannotWriteKeepsWhatItHasAndRecovers) {
  auto out = testing::onSmallDisk(1024 * 1024, fullDiskSequence);
  if (!out.skipped.empty()) GTEST_SKIP() << out.skipped;
  EXPECT_EQ(out.failure, "");
}

}  // namespace
}  // namespace ambrel
