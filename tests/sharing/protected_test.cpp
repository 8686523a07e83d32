/*
 * Tests the list of protected folders: what a save accepts, the file it writes, lookups by address
 * and the checks against the public and Inbox folders. The fixture opens Protected on a temporary
 * settings folder with callbacks that return publicDir and inboxDir, so a test moves either by
 * assigning the member. reopen replaces p with an object that reads the saved file again, as a
 * restart would; a file written by hand or a new sink takes effect through it.
 */
#include "sharing/protected.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

class ProtectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp.sub("settings").c_str(), 0700);
    ::mkdir(tmp.sub("public").c_str(), 0700);
    ::mkdir(tmp.sub("public/inner").c_str(), 0700);
    ::mkdir(tmp.sub("inbox").c_str(), 0700);
    ::mkdir(tmp.sub("share").c_str(), 0700);
    ::mkdir(tmp.sub("share/photos").c_str(), 0700);
    ::mkdir(tmp.sub("docs").c_str(), 0700);
    tmp.write("file.txt", "x");
    reopen();
  }
  void reopen() {
    p = Protected::OpenProtected(
        tmp.sub("settings"), [this] { return publicDir; }, [this] { return inboxDir; }, Logger(sink));
  }
  // Takes the path first, while the struct starts with id and name. An empty id asks for a new
  // folder and an empty name takes the last element of the path.
  static ProtectedFolder folder(std::string path, std::vector<std::string> emails = {"a@example.com"},
                                std::string name = "", std::string id = "") {
    return ProtectedFolder{std::move(id), std::move(name), std::move(path), std::move(emails)};
  }

  // Has to stay above publicDir and inboxDir, whose initial values are built from it in
  // declaration order.
  TempDir tmp;
  std::string publicDir = tmp.sub("public");
  std::string inboxDir = tmp.sub("inbox");
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Protected> p;
};

TEST_F(ProtectedTest, DefaultsWithoutAFile) {
  auto c = p->Config();
  EXPECT_EQ(c.sessionDays, 183);
  EXPECT_TRUE(c.folders.empty());
  EXPECT_EQ(p->SessionDays(), 183);
}

TEST_F(ProtectedTest, SaveNormalisesAndWritesTheExactFile) {
  // Zero days stands for the default of 183. Addresses are trimmed and lowercased, so the first
  // two become one, and the empty one is dropped: four go in and two are kept. The spaces after
  // the path go too.
  auto saved = p->Save(0, {folder(tmp.sub("docs") + "  ", {"  Ann@Example.COM ", "ann@example.com", "", "bo@x.org"})});
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->folders.size(), 1u);
  const auto& f = saved->folders[0];
  EXPECT_EQ(saved->sessionDays, 183);
  EXPECT_EQ(f.name, "docs");  // the last element of the path
  EXPECT_EQ(f.path, tmp.sub("docs"));
  EXPECT_EQ(f.emails, (std::vector<std::string>{"ann@example.com", "bo@x.org"}));
  EXPECT_EQ(f.id.size(), 12u);
  EXPECT_TRUE(validFolderID(f.id));

  // The whole text is compared, which fixes the key order, the indent of two spaces and the
  // newline at the end.
  std::string want = "{\n  \"session_days\": 183,\n  \"folders\": [\n    {\n      \"id\": \"" + f.id +
                     "\",\n      \"name\": \"docs\",\n      \"path\": \"" + tmp.sub("docs") +
                     "\",\n      \"emails\": [\n        \"ann@example.com\",\n        \"bo@x.org\"\n      ]\n    }\n  ]\n}\n";
  EXPECT_EQ(testing::readFileOrEmpty(p->filePath()), want);
  struct stat st {};
  ASSERT_EQ(::stat(p->filePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back on the next start.
  reopen();
  auto c = p->Config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0], f);
}

TEST_F(ProtectedTest, SaveRefusals) {
  std::string home = tmp.sub("home");
  ::mkdir(home.c_str(), 0700);
  // Makes the home case refer to a temporary folder, whoever runs the test.
  setenv("HOME", home.c_str(), 1);
  ::symlink(tmp.sub("share/photos").c_str(), tmp.sub("photolink").c_str());
  struct Case {
    const char* what;
    int days;
    std::vector<ProtectedFolder> folders;
    std::string error;
  };
  std::string longName(81, 'n');
  // The expected texts also show the order of the checks: the temporary directory holds the
  // settings, public and Inbox folders, and the refusal names settings. Two folders that overlap
  // are reported by the later one, with the path as given even when it is a link. Names are
  // compared without regard to case. The literal with \xc2\x85, a control character in UTF-8, is
  // split before b because b would be read as another hex digit.
  std::vector<Case> cases = {
      {"days above", 184, {}, "the sign-in period must be between 1 and 183 days"},
      {"days negative", -1, {}, "the sign-in period must be between 1 and 183 days"},
      {"no path", 30, {folder("   ")}, "every protected folder needs a path"},
      {"missing", 30, {folder(tmp.sub("nope"))}, "refusing " + tmp.sub("nope") + ": no such folder"},
      {"a file", 30, {folder(tmp.sub("file.txt"))}, "refusing " + tmp.sub("file.txt") + ": it is a file, not a folder"},
      {"root", 30, {folder("/")}, "refusing /: it is a filesystem root; share a dedicated folder"},
      {"home", 30, {folder(home)}, "refusing " + home + ": it is your home directory; share a dedicated folder"},
      {"settings", 30, {folder(tmp.sub("settings"))},
       "refusing " + tmp.sub("settings") + ": it overlaps the settings folder " + tmp.sub("settings") +
           ", which holds the node's private key"},
      {"contains public", 30, {folder(tmp.path())},
       "refusing " + tmp.path() + ": it overlaps the settings folder " + tmp.sub("settings") +
           ", which holds the node's private key"},
      {"public", 30, {folder(tmp.sub("public"))},
       "refusing " + tmp.sub("public") + ": it overlaps your public folder " + tmp.sub("public") +
           ", where everything is public; pick a folder outside it"},
      {"inside public", 30, {folder(tmp.sub("public/inner"))},
       "refusing " + tmp.sub("public/inner") + ": it overlaps your public folder " + tmp.sub("public") +
           ", where everything is public; pick a folder outside it"},
      {"inbox", 30, {folder(tmp.sub("inbox"))},
       "refusing " + tmp.sub("inbox") + ": it overlaps your Inbox folder " + tmp.sub("inbox") +
           ", which holds visitors' messages"},
      {"nested", 30, {folder(tmp.sub("share")), folder(tmp.sub("share/photos"), {}, "p")},
       "refusing " + tmp.sub("share/photos") + ": it overlaps the protected folder " + tmp.sub("share") +
           "; give each folder its own place"},
      {"nested through a link", 30, {folder(tmp.sub("share")), folder(tmp.sub("photolink"), {}, "p")},
       "refusing " + tmp.sub("photolink") + ": it overlaps the protected folder " + tmp.sub("share") +
           "; give each folder its own place"},
      {"same name", 30, {folder(tmp.sub("docs"), {}, "Photos"), folder(tmp.sub("share"), {}, "photos")},
       "two folders are named \"photos\"; visitors would not tell them apart"},
      {"long name", 30, {folder(tmp.sub("docs"), {}, longName)},
       "the folder name \"" + longName + "\" is longer than 80 characters"},
      {"slash in name", 30, {folder(tmp.sub("docs"), {}, "a/b")},
       "the folder name \"a/b\" contains a character that isn't allowed"},
      {"control in name", 30, {folder(tmp.sub("docs"), {}, "a\xc2\x85" "b")},
       "the folder name " + quote("a\xc2\x85" "b") + " contains a character that isn't allowed"},
      {"bad address", 30, {folder(tmp.sub("docs"), {"ok@example.com", "no-at-sign"}, "Docs")},
       "Docs: \"no-at-sign\" is not an email address"},
      {"unknown id", 30, {folder(tmp.sub("docs"), {}, "", "0123456789ab")},
       "a folder in the request no longer exists; reopen the dialog"},
  };
  std::vector<std::string> many;
  // The addresses differ from one another, so dropping duplicates cannot bring 501 back to the
  // limit of 500.
  for (int i = 0; i < 501; ++i) many.push_back("p" + std::to_string(i) + "@example.com");
  cases.push_back({"too many addresses", 30, {folder(tmp.sub("docs"), many, "Docs")}, "Docs: at most 500 addresses per folder"});
  // Copies of one folder would also fail for overlapping, so the expected message shows that the
  // count is checked first.
  std::vector<ProtectedFolder> lots(101, folder(tmp.sub("docs")));
  cases.push_back({"too many folders", 30, lots, "at most 100 protected folders"});

  for (const auto& c : cases) {
    auto r = p->Save(c.days, c.folders);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    // A refused save changes neither the list in memory nor the disk; no case succeeds, so the
    // file must not exist after any of them.
    EXPECT_TRUE(p->Config().folders.empty()) << c.what;
    EXPECT_FALSE(pathExists(p->filePath())) << c.what;
  }
}

TEST_F(ProtectedTest, LookupsAreByNormalisedAddressAndLeaveOutTheList) {
  auto saved = p->Save(30, {folder(tmp.sub("docs"), {"a@example.com"}, "Docs"),
                            folder(tmp.sub("share"), {"a@example.com", "b@example.com"}, "Share")});
  ASSERT_TRUE(saved);
  auto fs = p->FoldersFor("  A@Example.com ");
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].name, "Docs");
  EXPECT_EQ(fs[1].name, "Share");
  // The list of addresses is emptied, so a visitor's lookup does not carry who else has access.
  EXPECT_TRUE(fs[0].emails.empty());
  EXPECT_EQ(p->FoldersFor("b@example.com").size(), 1u);
  EXPECT_TRUE(p->Granted("B@example.com"));
  EXPECT_FALSE(p->Granted("c@example.com"));
  EXPECT_EQ(p->SessionDays(), 30);

  std::string docsID = saved->folders[0].id;
  ASSERT_TRUE(p->Resolve("a@example.com", docsID));
  EXPECT_FALSE(p->Resolve("b@example.com", docsID));  // not on that folder's list
  EXPECT_FALSE(p->Resolve("a@example.com", "ffffffffffff"));

  // The public folder moved inside a shared folder: still listed, no longer served.
  publicDir = tmp.sub("docs");
  // Checked against the public folder as it is at the call, without a new save or a reopen; Config
  // is not filtered.
  EXPECT_FALSE(p->Resolve("a@example.com", docsID));
  EXPECT_EQ(p->Config().folders.size(), 2u);

  // A list written by hand with a folder inside the public folder loads,
  // but that folder is never served as protected.
  publicDir = tmp.sub("public");
  writeFileAtomic(pathJoin(tmp.sub("settings"), "protected.json"),
                  R"({"session_days":30,"folders":[{"id":"abcdefabcdef","name":"Inner","path":")" +
                      tmp.sub("public/inner") + R"(","emails":["a@example.com"]}]})",
                  0600);
  reopen();
  // FoldersFor still names the folder, so being listed does not mean that Resolve will open it.
  ASSERT_EQ(p->FoldersFor("a@example.com").size(), 1u);
  EXPECT_FALSE(p->Resolve("a@example.com", "abcdefabcdef"));
}

TEST_F(ProtectedTest, KeepingIDsAndRoundTrip) {
  auto first = p->Save(30, {folder(tmp.sub("docs"), {"a@example.com"}, "Docs")});
  ASSERT_TRUE(first);
  auto f = first->folders[0];
  f.name = "Documents";
  // f carries its id, so the folder is renamed in place instead of being taken for a new one.
  auto second = p->Save(30, {f});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->folders[0].id, f.id);
  EXPECT_EQ(second->folders[0].name, "Documents");
}

// The fetch channel re-reads the folders only when the version moves: every
// save moves it, a refused save does not.
TEST_F(ProtectedTest, EverySaveGivesANewVersionOfTheFolderPaths) {
  uint64_t v0 = 0;
  EXPECT_TRUE(p->FolderPaths(v0).empty());
  EXPECT_EQ(v0, p->ListVersion());

  ASSERT_TRUE(p->Save(30, {folder(tmp.sub("docs"))}));
  // FolderPaths reports through its argument the version that its answer belongs to, so a caller
  // can compare it later with ListVersion.
  uint64_t v1 = 0;
  EXPECT_EQ(p->FolderPaths(v1), std::vector<std::string>{tmp.sub("docs")});
  EXPECT_NE(v1, v0);
  EXPECT_EQ(v1, p->ListVersion());

  ASSERT_FALSE(p->Save(30, {folder(tmp.sub("public/inner"))}));
  EXPECT_EQ(p->ListVersion(), v1);

  // An empty list is a valid save: it takes the last folder away and moves the version too.
  ASSERT_TRUE(p->Save(30, {}));
  uint64_t v2 = 0;
  EXPECT_TRUE(p->FolderPaths(v2).empty());
  EXPECT_NE(v2, v1);
}

TEST_F(ProtectedTest, DamagedFileLeavesSharingOffAndWarns) {
  // Broken JSON, a period above 183 days and an id of the wrong form. One bad value discards the
  // whole file: the third has a valid period of 30 days, yet the default of 183 applies.
  for (std::string bad : {"{not json", R"({"session_days":500,"folders":[]})",
                          R"({"session_days":30,"folders":[{"id":"XYZ","path":"/tmp"}]})"}) {
    writeFileAtomic(pathJoin(tmp.sub("settings"), "protected.json"), bad, 0600);
    // A fresh sink ties the warning to this round, and it must be in place before reopen passes it
    // on.
    sink = std::make_shared<MemorySink>();
    reopen();
    EXPECT_TRUE(p->Config().folders.empty()) << bad;
    EXPECT_EQ(p->SessionDays(), 183) << bad;
    EXPECT_NE(sink->text().find("protected folders not loaded; sharing is off until they are saved again"),
              std::string::npos)
        << bad;
  }
}

TEST_F(ProtectedTest, VetoesOnTheOtherFolders) {
  ASSERT_TRUE(p->Save(30, {folder(tmp.sub("share"), {"a@example.com"}, "Share")}));
  ::symlink(tmp.sub("share/photos").c_str(), tmp.sub("inboxlink").c_str());
  // The link is resolved before the check, and the message names its target; Save instead names
  // the path as given.
  auto inbox = p->CheckInboxCandidate(tmp.sub("inboxlink"));
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().message(), "refusing " + tmp.sub("share/photos") +
                                         " as the Inbox folder: it overlaps your protected folder \"Share\" (" +
                                         tmp.sub("share") + "), so visitors' messages could be shared");
  // Overlap counts both ways: the Inbox candidate lay inside Share, this one contains it.
  auto pub = p->CheckPublicCandidate(tmp.path());
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(), "refusing to serve " + tmp.path() +
                                       ": it overlaps your protected folder \"Share\" (" + tmp.sub("share") +
                                       "), whose files are shared only with the people you chose");
  EXPECT_TRUE(p->CheckPublicCandidate(tmp.sub("docs")));
  EXPECT_TRUE(p->CheckInboxCandidate(tmp.sub("inbox")));
}

}  // namespace
}  // namespace ambrel
