/*
 * Checks an object that serves files from a public folder and can be switched to another folder
 * while in use. The fixture opens it on pubA, with a separate settings folder where the chosen
 * path is saved. The tests then call Swap with the same folder, refused folders and new ones, and
 * look at three things: what Dir reports, what is served and what was saved. The last test reads
 * from two threads while the folder keeps changing.
 */
#include "site/folder.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "config/state.h"
#include "site/public_folder.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("pubA/index.html", "A");
    // Writing this file creates the settings folder itself, which Swap later needs for saving the
    // choice.
    tmp_.write("data/.keep", "");
    auto f = OpenPublicFolder(tmp_.sub("pubA"), tmp_.sub("data"));
    ASSERT_TRUE(f) << f.error().message();
    folder_ = *f;
  }
  // Returns up to 64 bytes of the file, or the error message in angle brackets, so a test can
  // compare success and failure with one string.
  std::string body(std::string_view path) {
    auto f = folder_->Open(path);
    if (!f) return "<" + f.error().message() + ">";
    std::string out(64, '\0');
    auto n = f->readAt(out.data(), out.size(), 0);
    out.resize(n ? *n : 0);
    return out;
  }
  TempDir tmp_;
  std::shared_ptr<Folder> folder_;
};

TEST_F(FolderFixture, OpensThroughTheCurrentSite) {
  EXPECT_EQ(folder_->Dir(), tmp_.sub("pubA"));
  EXPECT_EQ(folder_->ServedDir().value_or(""), tmp_.sub("pubA"));
  EXPECT_EQ(body("/"), "A");
  EXPECT_EQ(body("/missing"), "<not found>");
}

TEST(OpenPublicFolder, MissingFolderIsAnError) {
  TempDir tmp;
  // Opening refuses a folder that isn't there, whereas Swap creates it.
  auto f = OpenPublicFolder(tmp.sub("nope"), tmp.sub("data"));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("no such file"), std::string::npos) << f.error().message();
}

TEST_F(FolderFixture, SwapToTheSameFolderChangesNothing) {
  // Differs from the current folder in letter case, a trailing slash and outer spaces, and must
  // still count as the same one. Nothing is saved, since nothing changed.
  std::string upper = tmp_.sub("PUBA") + "/";
  EXPECT_TRUE(folder_->Swap("  " + upper + "  "));
  EXPECT_EQ(folder_->Dir(), tmp_.sub("pubA"));
  EXPECT_EQ(SavedPublicDir(tmp_.sub("data")), "");
}

TEST_F(FolderFixture, RefusedSwapLeavesTheOldFolderServing) {
  // A folder that contains the settings folder is refused.
  auto st = folder_->Swap(tmp_.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("refusing to serve " + tmp_.path() + ": it contains the settings folder", 0), 0u)
      << st.error().message();
  EXPECT_EQ(folder_->Dir(), tmp_.sub("pubA"));
  EXPECT_EQ(body("/"), "A");

  // The callback can veto a folder. It has to be asked before Swap creates anything, or a refusal
  // would leave an empty folder behind.
  folder_->setConflict([](const std::string& c) -> Status {
    return fail("refusing to serve " + c + ": it overlaps the Inbox folder");
  });
  st = folder_->Swap(tmp_.sub("pubB"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("overlaps the Inbox"), std::string::npos);
  EXPECT_FALSE(pathExists(tmp_.sub("pubB")));  // refused before anything was created
  EXPECT_EQ(body("/"), "A");
}

TEST_F(FolderFixture, SwapPublishesCreatesAndSaves) {
  auto held = folder_->Open("/");
  ASSERT_TRUE(held);
  ASSERT_TRUE(folder_->Swap(tmp_.sub("pubB")));
  EXPECT_EQ(folder_->Dir(), tmp_.sub("pubB"));
  EXPECT_EQ(SavedPublicDir(tmp_.sub("data")), tmp_.sub("pubB"));
  EXPECT_TRUE(IsPlaceholderHomepage(tmp_.sub("pubB")));
  // Cut to 64 bytes because body() reads no more than that.
  EXPECT_EQ(body("/"), std::string(placeholderHomepage()).substr(0, 64));
  // A file fetched before the switch finishes reading from the old folder.
  char c = 0;
  auto n = held->readAt(&c, 1, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(c, 'A');
}

TEST_F(FolderFixture, FailedSaveKeepsTheNewFolderAndReportsIt) {
  // The settings folder is gone, so the choice can't be saved.
  std::filesystem::remove_all(tmp_.sub("data"));
  // The switch comes before the save, so an error from Swap doesn't always mean that the old
  // folder is still served.
  auto st = folder_->Swap(tmp_.sub("pubB"));
  EXPECT_FALSE(st);
  EXPECT_EQ(folder_->Dir(), tmp_.sub("pubB"));
  EXPECT_EQ(body("/index.html").substr(0, 15), "<!doctype html>");
}

TEST_F(FolderFixture, OpensDuringSwapsSeeOneFolderOrTheOther) {
  tmp_.write("pubB/index.html", "B");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, good{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string b = body("/");
        if (b == "A" || b == "B") {
          // Seeing "<not found>" during a switch is tolerated and counted as neither. Other text,
          // such as a different error, counts as bad.
          good++;
        } else if (b != "<not found>") {
          bad++;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Starts with pubB because pubA is the current folder, so each of the 200 calls is a real
    // switch and none is skipped as unchanged.
    ASSERT_TRUE(folder_->Swap(tmp_.sub(i % 2 == 0 ? "pubB" : "pubA")));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Makes sure the readers got real content at least once; otherwise zero bad results would prove
  // nothing.
  EXPECT_GT(good.load(), 0);
}

}  // namespace
}  // namespace ambrel
