// `ambrelnode export` and `ambrelnode restore` as a user runs them: the real
// executable with a home folder of its own, exact output and exit status.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/test_support.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// Exports a node from one temporary home and restores it into another with the real executable,
// checking exact output, exit status, file modes and contents. makeNode lays out a home as if a
// node had run there and returns its identity text, which tests compare later to tell whose
// identity a folder holds. The folder passed to run becomes HOME, and so decides which node a
// command acts on when no folder flags are given. The paths built by the helpers therefore have to
// match the program's default layout under HOME. Each test gets two new homes, so no state passes
// between tests.
class ArchiveCli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const TempDir& h) const {
    std::map<std::string, std::string> e = {
        {"HOME", h.path()}, {"XDG_CONFIG_HOME", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"TZ", "UTC"}};
    // Each of these is set explicitly, so a value in the tester's own shell cannot choose the
    // folders or the service.
    for (const char* k : {"AMBRELNODE_CONFIG", "AMBRELNODE_SERVER", "AMBRELNODE_DATA_DIR", "AMBRELNODE_PUBLIC_DIR",
                          "AMBRELNODE_PREVIEW_ADDR", "AMBRELNODE_STUN", "AMBRELNODE_PORTMAP", "AMBRELNODE_UI_ADDR",
                          "AMBRELNODE_TRAY"})
      e[k] = "";
    return e;
  }
  ProcessResult run(const TempDir& h, const std::vector<std::string>& args) {
    return runProgram(binary(), args, env(h), std::chrono::seconds(60));
  }
  static std::string settings(const TempDir& h) { return h.path() + "/Ambrel/settings"; }
  static std::string pub(const TempDir& h) { return h.path() + "/Ambrel/public"; }
  static unsigned perm(const std::string& p) {
    // A missing file gives 0, which fails against each expected mode used here. The mask also
    // keeps the setuid, setgid and sticky bits, so a comparison with 0600 allows no extra bit.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // A node that has run once: identity, a state file, a site.
  // Gives the identity.json text.
  std::string makeNode(const TempDir& h, const std::string& idText) {
    // LoadOrCreate would return an identity that is already there, so the old one goes first and
    // each call makes a new one. Removing a file that does not exist is no error.
    fs::remove(settings(h) + "/identity.json");
    auto id = identity::LoadOrCreate(settings(h));
    EXPECT_TRUE(id);
    h.write("Ambrel/settings/published", "on\n", 0600);
    // idText marks only the page, so that a test can see whose site is in a folder. It has no part
    // in the identity.
    h.write("Ambrel/public/index.html", "<h1>" + idText + "</h1>");
    h.write("Ambrel/public/photos/desk.svg", "<svg/>");
    return readFileOrEmpty(settings(h) + "/identity.json");
  }

  // In most tests `home` is the node that is exported and `other` the place it is restored to,
  // which also holds the archive, outside the exported folders.
  TempDir home, other;
};

TEST_F(ArchiveCli, WrongArgumentsGiveTheUsageLine) {
  // The file name has to come first. "restore --force x.tar.gz" is refused although a file name
  // follows, because the flag stands in its place.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"export"}, "ambrelnode: usage: ambrelnode export <file.tar.gz>\n"},
      {{"export", "--data-dir", "x"}, "ambrelnode: usage: ambrelnode export <file.tar.gz>\n"},
      {{"restore"}, "ambrelnode: usage: ambrelnode restore <file.tar.gz> [--force]\n"},
      {{"restore", "--force", "x.tar.gz"}, "ambrelnode: usage: ambrelnode restore <file.tar.gz> [--force]\n"},
  };
  for (const auto& c : cases) {
    auto r = run(home, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // Usage errors go to standard error only, so output piped elsewhere stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ArchiveCli, ExportWritesAPrivateArchiveAndSaysWhatItHolds) {
  std::string first = makeNode(home, "first");
  std::string file = other.sub("node.tar.gz");
  auto r = run(home, {"export", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Exported to " + file +
                       "\nThis archive contains the node's PRIVATE KEY. Anyone holding it\n"
                       "can act as this node. Store it like a password.\n");
  EXPECT_EQ(r.err, "");
  // Owner read and write only, because the archive holds the private key.
  EXPECT_EQ(perm(file), 0600u);

  // An existing file is never touched.
  auto again = run(home, {"export", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ambrelnode: open " + file + ": file exists\n");
  // The restore below reads this same file, which also shows that the refused export left its
  // content usable.
  EXPECT_EQ(perm(file), 0600u);

  // Restored elsewhere, the node is the same node.
  auto back = run(other, {"restore", file});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "Restored into:\n  data:   " + settings(other) + "\n  public: " + pub(other) +
                          "\nRun `ambrelnode run` to bring the node up with its old identity.\n");
  // The whole text is compared, so the key and every other field must come back unchanged.
  EXPECT_EQ(readFileOrEmpty(settings(other) + "/identity.json"), first);
  EXPECT_EQ(readFileOrEmpty(pub(other) + "/photos/desk.svg"), "<svg/>");
  // The modes differ by purpose: the settings folder is closed to other users, while the site's
  // files are readable by them.
  EXPECT_EQ(perm(settings(other)), 0700u);
  EXPECT_EQ(perm(pub(other) + "/index.html"), 0644u);
}

TEST_F(ArchiveCli, FailedExportsLeaveNoFileBehind) {
  std::string file = other.sub("node.tar.gz");
  // No node has been made in this home yet, so the export stops at the missing identity.
  auto none = run(home, {"export", file});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "ambrelnode: nothing to export here: open " + settings(home) +
                          "/identity.json: no such file or directory\n");
  EXPECT_FALSE(fs::exists(file));

  // The walk fails (the public folder is gone): the half-written file goes too.
  makeNode(home, "first");
  // Only the public folder goes. The identity must stay, or the export would end at the earlier
  // check and never reach the walk.
  fs::remove_all(pub(home));
  auto broken = run(home, {"export", file});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "ambrelnode: open " + pub(home) + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ArchiveCli, RestoreReplacesAnIdentityOnlyWhenForced) {
  std::string first = makeNode(home, "first");
  std::string file = other.sub("node.tar.gz");
  ASSERT_EQ(run(home, {"export", file}).status, 0);
  // Made separately, so its identity differs from the one in the archive and a replacement can be
  // seen.
  std::string second = makeNode(other, "second");

  auto refused = run(other, {"restore", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ambrelnode: an identity already exists here; use --force to replace it\n");
  // The refusal must come before anything is written: the identity is still the second node's, to
  // the byte.
  EXPECT_EQ(readFileOrEmpty(settings(other) + "/identity.json"), second);

  for (const char* flag : {"--force", "-force"}) {
    // Puts a different identity and page back before each spelling of the flag. Without this the
    // second round would find the first node already restored, and would pass even if the flag did
    // nothing.
    makeNode(other, "second");
    auto forced = run(other, {"restore", file, flag});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFileOrEmpty(settings(other) + "/identity.json"), first);
    // The site is replaced along with the identity: the page said "second" before the restore.
    EXPECT_EQ(readFileOrEmpty(pub(other) + "/index.html"), "<h1>first</h1>");
  }
}

// The restored settings' own choices are printed; a hostile choice (a hidden
// public folder, a service in clear) is refused with nothing written.
TEST_F(ArchiveCli, RestoreShowsWhatTheSettingsChooseAndRefusesHostileChoices) {
  makeNode(home, "first");
  // This and the next file are the two choices a settings folder can carry along here: the service
  // and the public folder.
  home.write("Ambrel/settings/ambrelnode.conf", "server = https://ambrel.test\n", 0600);
  home.write("Ambrel/settings/public_dir", other.path() + "/Sites/home\n", 0600);
  // Exported with the folders and service given on the command line: the
  // settings folder's own choices need not hold where they were made.
  const std::string empty = home.write("empty.conf", "");
  // Used for each export in this test, so that even settings with a refused choice can be packed;
  // the refusal is then up to restore.
  const std::vector<std::string> here = {"--config", empty, "--public-dir", pub(home)};
  std::string file = home.sub("node.tar.gz");
  std::vector<std::string> exportArgs = {"export", file};
  exportArgs.insert(exportArgs.end(), here.begin(), here.end());
  auto exported = run(home, exportArgs);
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto r = run(other, {"restore", file});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two public folders differ on purpose. The first is where the archive's files were put, the
  // second is what the restored settings name.
  EXPECT_EQ(r.out, "Restored into:\n  data:   " + settings(other) + "\n  public: " + pub(other) +
                       "\nThe restored settings choose:\n  Service:        https://ambrel.test\n"
                       "  Public folder:  " + other.path() + "/Sites/home\n"
                       "Run `ambrelnode run` to bring the node up with its old identity.\n");

  struct Case {
    std::string conf, publicDir, err;
  };
  // Each row pairs one acceptable choice with one hostile choice, so the error has to name the
  // entry that is at fault.
  const std::vector<Case> cases = {
      {"server = https://ambrel.test\n", other.path() + "/.ssh\n",
       "ambrelnode: archive entry \"data/public_dir\": refusing to serve " + other.path() + "/.ssh: " + other.path() +
           "/.ssh is a hidden folder, where programs keep settings, keys and other private data; pick a dedicated "
           "folder such as " + other.path() + "/Ambrel/public\n"},
      {"server = http://example.net\n", other.path() + "/Sites/home\n",
       "ambrelnode: archive entry \"data/ambrelnode.conf\": service address \"http://example.net\" is plain http: "
       "the node's registration, sign-in keys and uploads would travel unencrypted; use its https address (plain "
       "http is only for a service on this computer, such as http://127.0.0.1:8080)\n"},
  };
  for (const auto& c : cases) {
    // The restore goes into new folders because `other` already holds an identity from the restore
    // above, and would be refused for that reason.
    TempDir fresh;
    // Both files are rewritten in each round, so a hostile value from the row before does not
    // linger.
    home.write("Ambrel/settings/ambrelnode.conf", c.conf, 0600);
    home.write("Ambrel/settings/public_dir", c.publicDir, 0600);
    std::string hostile = home.sub("hostile.tar.gz");
    // Export refuses a file that exists, and the second row uses the same name again.
    fs::remove(hostile);
    std::vector<std::string> args = {"export", hostile};
    args.insert(args.end(), here.begin(), here.end());
    auto made = run(home, args);
    ASSERT_EQ(made.status, 0) << made.err;
    auto refused = run(other, {"restore", hostile, "--data-dir", fresh.sub("data"), "--public-dir", fresh.sub("pub")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.err);
    // is_empty throws for a path that does not exist, so the folders themselves may remain after
    // the refusal, but with nothing in them.
    EXPECT_TRUE(fs::is_empty(fresh.sub("data"))) << c.err;
    EXPECT_TRUE(fs::is_empty(fresh.sub("pub"))) << c.err;
  }
}

TEST_F(ArchiveCli, RestoreOfWhatIsNoExport) {
  // This file opens without trouble but lacks the gzip header, so it fails one step later than the
  // missing file in the first row.
  other.write("plain.txt", "just text, not an archive");
  struct Case {
    std::string file, err;
  } cases[] = {
      {other.sub("missing.tar.gz"), "ambrelnode: open " + other.sub("missing.tar.gz") + ": no such file or directory\n"},
      {other.sub("plain.txt"), "ambrelnode: not a ambrelnode export: gzip: invalid header\n"},
  };
  for (const auto& c : cases) {
    // Restored into a home without an identity, so the check at the end shows that a failed
    // restore does not leave one there.
    auto r = run(home, {"restore", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(settings(home) + "/identity.json"));
  }
}

}  // namespace
}  // namespace ambrel::testing
