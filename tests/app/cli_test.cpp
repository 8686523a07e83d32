// The real executable, run as a process with a home folder of its own.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "config/build_info.h"
#include "identity/identity.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// Runs the program as a child process in each test, with HOME in a temporary folder, and compares
// the exit status, standard output and standard error with exact text. A test prepares files under
// home or puts variables into extra, then calls run, which builds the environment anew through
// env, so a change to extra reaches later runs only. Files stay between the runs of one test, so a
// later command sees what an earlier one wrote, while the next test gets a fresh fixture and an
// empty home.
class Cli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    // UTC is fixed because status prints stored times: the displaced test stores 12:00:00Z and
    // expects 12:00, whatever the zone of the machine.
    std::map<std::string, std::string> e = {
        {"HOME", home.path()}, {"XDG_CONFIG_HOME", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"TZ", "UTC"}};
    // These are set to empty rather than left out. The status tests rely on an empty value
    // counting as not set: the preview address still shows its default, port 7465.
    for (const char* k : {"AMBRELNODE_CONFIG", "AMBRELNODE_SERVER", "AMBRELNODE_DATA_DIR", "AMBRELNODE_PUBLIC_DIR",
                          "AMBRELNODE_PREVIEW_ADDR", "AMBRELNODE_STUN", "AMBRELNODE_PORTMAP", "AMBRELNODE_UI_ADDR",
                          "AMBRELNODE_TRAY"})
      e[k] = "";
    // Written last and by index, so a test's value replaces a blank one set above; map::insert
    // would keep the blank.
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  ProcessResult run(const std::vector<std::string>& args) {
    return testing::runProgram(testing::binary(), args, env(), std::chrono::seconds(30));
  }
  // Only builds the path and creates nothing, so a test can check that the folder is still absent.
  // settings("published") gives <home>/Ambrel/settings/published.
  std::string settings(const std::string& rel = "") const {
    return home.path() + "/Ambrel/settings" + (rel.empty() ? "" : "/" + rel);
  }
  // An identity.json with this node ID (empty: none yet).
  void makeIdentity(const std::string& nodeID) {
    // The identity is made in the test process, and the program started later reads it from disk.
    // A failed ASSERT here leaves only this helper, not the calling test.
    auto created = identity::LoadOrCreate(settings());
    ASSERT_TRUE(created);
    if (!nodeID.empty()) ASSERT_TRUE(created->id.SetNodeID(nodeID));
  }
  // Built in the test process from a default Deps, which is enough because the commands are only
  // listed, never run.
  static std::string usage() {
    Deps d;
    return usageText(commandTable(d));
  }
  static int linesStartingWith(const std::string& text, const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so a prefix further inside a
    // line is not counted.
    for (const auto& l : split(text, "\n"))
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  TempDir home;
  std::map<std::string, std::string> extra;
};

TEST_F(Cli, VersionPrintsTheVersionAndFourAboutLines) {
  // version ignores whatever follows it, even the undefined flag --x, whereas status rejects an
  // unknown flag.
  for (const auto& args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra", "--x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The release number is spelled out here and in both full status texts, so a new version means
    // changing all three.
    EXPECT_EQ(r.out,
              "ambrelnode v1.14\n"
              "Ambrel Node publishes a folder on this computer as a website.\n"
              "Downloads: https://ambrel.net/download\n"
              "This build is made on the open-source core of Ambrel Node, published at "
              "https://github.com/ambrel/ambrelnode\n"
              "Updates: `ambrelnode status` says when a newer release exists.\n");
  }
}

TEST_F(Cli, HelpWordsPrintTheUsageToStandardError) {
  for (const char* h : {"help", "-h", "--help"}) {
    // The word after the help word is ignored: the general usage is printed, not help for status.
    auto r = run({h, "status"});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage()) << h;
    // The comparison above cannot notice a listed window command, since both sides come from the
    // same table; this line can.
    EXPECT_EQ(r.err.find("window"), std::string::npos);
  }
}

TEST_F(Cli, UnknownCommandsEndWithStatusTwo) {
  // Names match exactly: a capital letter or leading dashes make another name. The last one holds
  // the byte 0xff, which is never valid UTF-8, so the expected message passes it through quote as
  // well.
  for (const std::string name : {"Status", "nope", "--version", "r\xffn"}) {
    auto r = run({name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ambrelnode: unknown command " + quote(name) + "\n\n" + usage());
  }
}

TEST_F(Cli, FlagHelpAfterACommandFailsWithOneErrorLine) {
  // After a command, --help is handled by the flag parser and counts as a failure with status 1,
  // unlike the help words in first place, which end with 0.
  auto r = run({"run", "--help"});
  EXPECT_EQ(r.status, 1);
  // The flag list is printed too, so the text is searched rather than compared whole; the count
  // makes sure the error itself is reported just once.
  EXPECT_EQ(linesStartingWith(r.err, "ambrelnode: "), 1) << r.err;
  EXPECT_NE(r.err.find("ambrelnode: flag: help requested\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-data-dir"), std::string::npos) << r.err;

  auto s = run({"status", "--bogus"});
  EXPECT_EQ(s.status, 1);
  // An undefined flag gives this single line without the flag list, and names the flag with one
  // dash although two were typed.
  EXPECT_EQ(s.err, "ambrelnode: flag provided but not defined: -bogus\n");
}

TEST_F(Cli, NoArgumentsIsTheRunCommand) {
  // A config file that does not exist makes both stop at the same place.
  extra["AMBRELNODE_CONFIG"] = home.path() + "/missing.conf";
  auto bare = run({});
  auto named = run({"run"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.status, named.status);
  EXPECT_EQ(bare.out, named.out);
  EXPECT_EQ(bare.err, named.err);
  // Equal results alone could come from any shared failure; the exact text shows that both runs
  // got as far as opening the config file.
  EXPECT_EQ(bare.err, "ambrelnode: open " + home.path() + "/missing.conf: no such file or directory\n");
}

TEST_F(Cli, WindowAlwaysRefuses) {
  auto none = run({"window"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "ambrelnode: usage: ambrelnode window <settings-page-url>\n");
  auto url = run({"window", "http://localhost:7466/"});
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.err, "ambrelnode: the separate window helper exists only on macOS\n");
}

TEST_F(Cli, StatusOfAFreshHome) {
  extra["AMBRELNODE_SERVER"] = "http://127.0.0.1:9";  // never an outside host
  auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without an identity the Server line is the bare address. The next test has a node ID, and
  // there the line also carries the outcome of a request for that node.
  EXPECT_EQ(r.out, "Identity:       none yet (run `ambrelnode run` first)\n"
                   "Public folder:  " + home.path() + "/Ambrel/public\n"
                   "Settings folder: " + settings() + "\n"
                   "Config file:    none (optional: " + settings("ambrelnode.conf") + ")\n"
                   "Local preview:  http://localhost:7465/\n"
                   "Published:      yes\n"
                   "Keep awake:     on (while published)\n"
                   "Start at login: off\n"
                   "Offline page:   none (visitors see the plain offline notice)\n"
                   "Version:        v1.14 (could not check for updates)\n"
                   "Server:         http://127.0.0.1:9\n");
  // status looks and changes nothing.
  struct stat st;
  EXPECT_NE(::stat(settings().c_str(), &st), 0);
}

TEST_F(Cli, StatusOfARegisteredDisplacedNode) {
  makeIdentity("abcd2345");
  home.write("Ambrel/settings/displaced", "2026-03-01T12:00:00Z\n", 0600);
  home.write("Ambrel/settings/published", "off\n", 0600);
  home.write("Ambrel/settings/keepawake", "off\n", 0600);
  // The server comes from the file this time. The environment outranks the file, so this also
  // shows that the blank AMBRELNODE_SERVER does not hide the entry. The IPv6 loopback listener
  // [::1]:8000 is shown as localhost:8000.
  home.write("Ambrel/settings/ambrelnode.conf", "preview-addr = [::1]:8000\nserver = http://127.0.0.1:9\n", 0600);
  home.write("site/offline.html", "<p>away</p>");
  // offline.html lies in the folder named by this flag, not in the default public folder, so the
  // Offline page line depends on the flag being followed.
  auto r = run({"status", "--public-dir", home.path() + "/site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Node ID:        abcd2345\n"
                   "Public folder:  " + home.path() + "/site\n"
                   "Settings folder: " + settings() + "\n"
                   "Config file:    " + settings("ambrelnode.conf") + "\n"
                   "Local preview:  http://localhost:8000/\n"
                   "Published:      no\n"
                   "Active here:    no \u2014 another copy of this node was already running since 2026-03-01 12:00;\n"
                   "                this one stays offline. To run it here: quit the other copy, then restart "
                   "Ambrel Node here.\n"
                   "Keep awake:     off\n"
                   "Start at login: off\n"
                   "Offline page:   configured (offline.html)\n"
                   "Version:        v1.14 (could not check for updates)\n"
                   "Server:         http://127.0.0.1:9 \u2014 unreachable (Get \"http://127.0.0.1:9/v1/nodes/abcd2345\": "
                   "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server)\n");

  // The presence of the file marks the node as displaced, not its content: with an unreadable time
  // only the "since" part is dropped.
  home.write("Ambrel/settings/displaced", "not a time\n", 0600);
  auto g = run({"status"});
  EXPECT_NE(g.out.find("already running;\n"), std::string::npos) << g.out;
}

TEST_F(Cli, StatusFailsOnADamagedIdentity) {
  home.write("Ambrel/settings/identity.json", "{oops", 0600);
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  // Only the beginning is compared, which leaves the parser's own wording after the path open.
  EXPECT_EQ(r.err.rfind("ambrelnode: parse " + settings("identity.json") + ": ", 0), 0u) << r.err;
}

TEST_F(Cli, PublishNeedsOnOrOffAndAnIdentity) {
  // The word must be exactly on or off in lower case, and a flag with its value does not stand in
  // for it.
  for (const auto& args : {std::vector<std::string>{"publish"}, std::vector<std::string>{"publish", "ON"},
                           std::vector<std::string>{"publish", "--data-dir", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ambrelnode: usage: ambrelnode publish on|off\n");
  }
  auto before = run({"publish", "on"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "ambrelnode: no node here yet (run `ambrelnode run` first): open " +
                            settings("identity.json") + ": no such file or directory\n");
  struct stat st;
  // The refused command must not leave a state file behind.
  EXPECT_NE(::stat(settings("published").c_str(), &st), 0);

  // An identity without a node ID is enough: publishing can be chosen before the node is
  // registered.
  makeIdentity("");
  auto off = run({"publish", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Unpublished. A running node goes offline within seconds.\nThe local preview keeps working.\n");
  EXPECT_EQ(testing::readFileOrEmpty(settings("published")), "off\n");
  auto on = run({"publish", "on"});
  ASSERT_EQ(on.status, 0);
  EXPECT_EQ(on.out, "Published. A running node goes online within seconds;\notherwise it will be online the next time it runs.\n");
  EXPECT_EQ(testing::readFileOrEmpty(settings("published")), "on\n");
}

TEST_F(Cli, KeepAwakeWritesItsFile) {
  auto bad = run({"keepawake", "yes"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ambrelnode: usage: ambrelnode keepawake on|off\n");
  // No identity was made in this test: unlike publish, keepawake works in an empty home and
  // creates the settings folder itself.
  auto off = run({"keepawake", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Keep awake off: the system may sleep as usual.\n");
  EXPECT_EQ(testing::readFileOrEmpty(settings("keepawake")), "off\n");
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits; the folder must be
  // open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto on = run({"keepawake", "on"});
  EXPECT_EQ(on.out, "Keep awake on: while published, the node asks the system not to sleep.\n");
  auto status = run({"status"});
  EXPECT_NE(status.out.find("Keep awake:     on (while published)\n"), std::string::npos);
}

TEST_F(Cli, ForgetIdentityNeedsYes) {
  makeIdentity("abcd2345");
  std::string before = testing::readFileOrEmpty(settings("identity.json"));
  auto r = run({"forget-identity"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ambrelnode: this deletes the node's key for good: node abcd2345 is lost and the next start gets a new "
            "address. If you are sure, run: ambrelnode forget-identity --yes (stop the node first; `ambrelnode "
            "export` keeps a backup)\n");
  EXPECT_EQ(testing::readFileOrEmpty(settings("identity.json")), before);

  // One dash works as well as two, and --data-dir names the default folder outright.
  auto yes = run({"forget-identity", "--data-dir", settings(), "-yes"});
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "Identity deleted. The next start creates a new identity and a new address.\n");
  struct stat st;
  EXPECT_NE(::stat(settings("identity.json").c_str(), &st), 0);

  // With the identity gone there is no node ID to name, so the warning speaks of "this node's
  // address" instead.
  auto unnamed = run({"forget-identity"});
  EXPECT_NE(unnamed.err.find(": this node's address is lost"), std::string::npos) << unnamed.err;
  // Deleting when nothing is left still succeeds, so the command can be repeated.
  auto again = run({"forget-identity", "--yes"});
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(Cli, AnUnreachableSessionBusNeverStallsTheKeyBackup) {
  makeIdentity("");
  // Nothing listens at this path; the entry replaces the blank bus address from env for this run.
  extra["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.path() + "/no-bus-here";
  auto start = std::chrono::steady_clock::now();
  auto r = run({"forget-identity", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A hang would last the bus library's own 25-second call timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ambrel
