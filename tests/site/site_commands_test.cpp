/*
 * Runs the folder commands against temporary folders and compares what they print, word for word,
 * with what is expected. Each command writes to a stream it is given and returns a status; capture
 * supplies an in-memory stream and hands back both. The later steps of a test build on the earlier
 * ones, since the commands leave files and a saved choice on disk.
 */
#include "site/site_commands.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/state.h"
#include "site/public_folder.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// Runs fn with a memory stream and gives what it printed.
template <class Fn>
std::string capture(Fn fn, Status* st) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates buf itself, and the caller has to free it.
  std::FILE* out = ::open_memstream(&buf, &len);
  *st = fn(out);
  // buf and len are only certain to be up to date after a flush or close, so the stream is closed
  // before the string is built. The length is passed on so that the copy does not depend on a
  // terminating zero.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(PublicCommand, ListsServedAndHeldBack) {
  TempDir tmp;
  // The sizes are chosen so that the total can be checked: 5 bytes here and 3 in docs/a.txt give
  // "2 files, 8 bytes in total". The two one-byte files are held back and not counted.
  tmp.write("pub/index.html", "12345");
  tmp.write("pub/docs/a.txt", "abc");
  tmp.write("pub/.env", "x");
  tmp.write("pub/CLAUDE.md", "x");
  Status st;
  std::string out = capture([&](std::FILE* f) { return publicCommand(tmp.sub("pub"), f); }, &st);
  ASSERT_TRUE(st) << st.error().message();
  std::string want = "Public folder: " + tmp.sub("pub") + "\n\nVisitors can fetch:\n" +
                     "  /docs/a.txt                                                 3 bytes\n" +
                     "  /index.html                                                 5 bytes\n" +
                     "  2 files, 8 bytes in total\n\nIn the folder but never served:\n" +
                     "  /.env                                              dotfile\n" +
                     "  /CLAUDE.md                                         agent instruction file\n";
  EXPECT_EQ(out, want);
}

TEST(PublicCommand, EmptyAndMissingFolders) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.sub("empty"));
  Status st;
  std::string out = capture([&](std::FILE* f) { return publicCommand(tmp.sub("empty"), f); }, &st);
  // An empty folder is a normal state with its own message, not an error.
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "Public folder: " + tmp.sub("empty") + "\n\nNothing is served yet: the folder has no servable files.\n");
  out = capture([&](std::FILE* f) { return publicCommand(tmp.sub("missing"), f); }, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("open public folder: open " + tmp.sub("missing") + ": no such file", 0), 0u)
      << st.error().message();
  // On failure nothing is printed, not even the heading, so the folder has to be opened before the
  // first output.
  EXPECT_EQ(out, "");
}

TEST(ExampleCommand, WritesOnceThenRefuses) {
  TempDir tmp;
  Status st;
  // The folder "pub" does not exist yet, so the command also has to create it.
  std::string out = capture([&](std::FILE* f) { return exampleCommand(tmp.sub("pub"), tmp.sub("data"), f); }, &st);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "Example site written to " + tmp.sub("pub") +
                     ".\nExisting files were left alone. A running node serves it right away.\n");
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("pub/for-sale.html")));
  // The first run left the example's own index.html behind. That is no longer the placeholder, so
  // a second run is refused like any folder with a homepage.
  out = capture([&](std::FILE* f) { return exampleCommand(tmp.sub("pub"), tmp.sub("data"), f); }, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tmp.sub("pub") +
                                      " already has an index.html; the example is only written into a folder "
                                      "without a homepage");
  // A refused folder is refused before anything is created.
  out = capture([&](std::FILE* f) { return exampleCommand(tmp.path(), tmp.sub("data"), f); }, &st);
  // The temporary folder contains the settings folder "data", which is reason enough to refuse it.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("refusing to serve", 0), 0u);
}

TEST(FolderCommand, ShowsSetsAndNotes) {
  TempDir tmp;
  Status st;
  // Without a new folder the command only prints the configured one, so the path need not exist.
  std::string out = capture(
      [&](std::FILE* f) { return folderCommand(std::nullopt, "/configured/public", tmp.sub("data"), false, f); }, &st);
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "/configured/public\n");

  // The trailing slash is dropped before the path is shown and saved.
  out = capture([&](std::FILE* f) { return folderCommand(tmp.sub("site/"), "", tmp.sub("data"), false, f); }, &st);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "Public folder set to " + tmp.sub("site") +
                     ".\nA running node serves it after a restart (as a service:\n`sudo systemctl restart "
                     "ambrelnode@$USER`).\n");
  EXPECT_EQ(SavedPublicDir(tmp.sub("data")), tmp.sub("site"));
  EXPECT_TRUE(IsPlaceholderHomepage(tmp.sub("site")));
  // The settings folder is open to its owner only (0700), and the command has to see to that when
  // it creates the folder.
  EXPECT_EQ(std::filesystem::status(tmp.sub("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The fourth argument says that the folder is also set elsewhere. The choice is still saved, but
  // the output carries a note in place of the restart hint.
  out = capture([&](std::FILE* f) { return folderCommand(tmp.sub("site2"), "", tmp.sub("data"), true, f); }, &st);
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "Public folder set to " + tmp.sub("site2") +
                     ".\nNote: public-dir is also set by a flag, AMBRELNODE_PUBLIC_DIR or the\nconfig file, and that "
                     "setting wins over this choice — change it there.\n");
  EXPECT_EQ(SavedPublicDir(tmp.sub("data")), tmp.sub("site2"));

  out = capture([&](std::FILE* f) { return folderCommand(tmp.path(), "", tmp.sub("data"), false, f); }, &st);
  ASSERT_FALSE(st);
  // The check runs before the save, so a refused folder leaves the earlier choice, site2, in
  // place.
  EXPECT_EQ(SavedPublicDir(tmp.sub("data")), tmp.sub("site2"));
}

}  // namespace
}  // namespace ambrel
