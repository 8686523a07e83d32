// The Linux system integration against recording services on private
// buses, real autostart files, the real freedesktop trash, and no bus at all.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "config/state.h"
#include "desktop/autostart.h"
#include "desktop/keep_awake.h"
#include "desktop/system.h"
#include "desktop/private_bus.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::DesktopServices;
using testing::EnvGuard;
using testing::PrivateBus;
using testing::TempDir;
using testing::waitFor;

// A failed ASSERT returns from this helper alone, so the calling test goes on, but the dereference
// below is not reached on an error. Callers name T themselves: for expectValue<std::string> a
// string literal could not be deduced to the same type as the result's value.
template <class T>
void expectValue(const Result<T>& r, const T& want) {
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, want);
}

// The command line a session runs for a desktop entry: the Exec string
// value, field codes expanded ("%%" is "%"), then split with the quoting rules.
std::vector<std::string> execOf(const std::string& file) {
  // The three decoding steps run in the reverse order of writing: the key file's own escapes, then
  // the percent codes, then the shell quoting. An unreadable file, a missing Exec or broken
  // quoting leaves argv empty, which cannot equal the one-element vector the tests compare with.
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    // For "%%" the first sign is skipped and the second one copied, so "100%%/ambrel %%f" becomes
    // "100%/ambrel %f". A lone "%" is copied as it stands, not expanded. A missing Exec is read as
    // the empty string.
    for (const char* c = exec ? exec : ""; *c; ++c) {
      if (c[0] == '%' && c[1] == '%') ++c;
      expanded += *c;
    }
    g_free(exec);
    gchar** parts = nullptr;
    // On success parts is a null-terminated array that the caller has to free. On failure nothing
    // is stored in it, so the free belongs inside this branch. The words are copied into argv
    // first.
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &parts, nullptr)) {
      for (gchar** p = parts; *p; ++p) argv.emplace_back(*p);
      g_strfreev(parts);
    }
  }
  g_key_file_free(kf);
  return argv;
}

// GLib reads the home and data folders once per process: point them at a
// folder of this process before any test runs.
class TrashHome : public ::testing::Environment {
 public:
  // The variables are set directly and not through an EnvGuard, since the values have to hold for
  // the whole run. The data folder lies inside the temporary home, so both are on one volume.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(dir_->sub("data"));
    ::setenv("HOME", dir_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_->sub("data").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  static std::string home() { return std::getenv("HOME"); }

 private:
  std::unique_ptr<TempDir> dir_;
};
// The pointer is there to make the call happen during static initialization, before RUN_ALL_TESTS
// starts the environments. GoogleTest takes ownership of the object and deletes it.
const auto* const kTrashHome = ::testing::AddGlobalTestEnvironment(new TrashHome);

// Two private buses standing in for the session and the system bus.
class BusTest : public ::testing::Test {
 protected:
  // Skipping or failing here keeps the test body from running, but it returns from this function
  // alone; a derived SetUp that calls it carries on and must check for itself. The addresses are
  // exported after both daemons are known to run, so an empty address is not put in the
  // environment.
  void SetUp() override {
    if (!testing::havePython3Dbus()) GTEST_SKIP() << "python3-dbus, python3-gi or dbus-daemon missing";
    session_ = std::make_unique<PrivateBus>(dir_, "session");
    system_ = std::make_unique<PrivateBus>(dir_, "system");
    ASSERT_TRUE(session_->ok() && system_->ok()) << "could not start private buses";
    env_.set("DBUS_SESSION_BUS_ADDRESS", session_->address());
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", system_->address());
  }
  // Starts the recording services on both private buses and waits until they report ready. The
  // caller adds the options that choose which behaviour they play. The ASSERT returns from this
  // helper alone, so the calling test continues after a failure here.
  void startServices(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--system", system_->address(), "--session", session_->address()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new services are built before the assignment destroys the old ones. A test that starts
    // them again must reset services_ first, or two processes meet on the same buses.
    services_ = std::make_unique<DesktopServices>(dir_, args);
    ASSERT_TRUE(services_->ready()) << services_->err();
  }
  // A recording xdg-open first in PATH: each start appends its arguments,
  // one per line, then "--end--".
  std::string fakeOpener() {
    // Returns the path of the record file, which does not exist until the opener has been started
    // once. Quoting "$@" in the script keeps an argument with spaces or shell characters on one
    // line, so the record shows how the arguments were divided.
    std::string record = dir_.sub("opened.txt");
    dir_.write("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>'" + record +
                                   "'; done\necho --end-- >>'" + record + "'\n",
               0755);
    // The fake folder goes in front of the old PATH, which keeps the other tools reachable. The
    // guard remembers the value from before its first change and puts that back.
    env_.set("PATH", dir_.sub("bin") + ":" + std::string(std::getenv("PATH")));
    return record;
  }

  // Members are destroyed in reverse order: the services stop while their buses still run, then
  // the buses end, then the environment is restored, and the folder goes last.
  TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<PrivateBus> session_, system_;
  std::unique_ptr<DesktopServices> services_;
};

// --- keep-awake -----------------------------------------------------------

class KeepAwakeTest : public BusTest {
 protected:
  // A skip or failure in the base SetUp does not stop this one, hence the check before going on.
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data_ = dir_.sub("settings");
    std::filesystem::create_directories(data_);
  }
  // Counts by plain text search over the whole log since the services started, so the numbers grow
  // over a test. Callers include the JSON quotes in the text, which keeps a longer word that
  // contains the name from matching.
  int count(const std::string& text) {
    std::string log = services_->log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string data_;
  // Must stay declared before log_, whose initializer uses it.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_};
};

// Drives single passes by hand instead of the loop, so each change of the state files is followed
// by exactly one step. The same KeepAwake object goes through all rows, because what a row expects
// depends on whether the one before it left the lock held.
TEST_F(KeepAwakeTest, HeldOnlyWhilePublishedAndWantedAndGivenBackOnChange) {
  startServices({});
  auto system = newSystem();
  KeepAwake keep(*system, data_, log_);

  struct Pass {
    bool published, wanted, held;
  };
  // Each row is one pass after changing the two state files.
  const Pass passes[] = {
      {false, true, false},  // wanted but unpublished: nothing
      {true, false, false},  // published but not wanted: nothing
      {true, true, true},    // both: held
      {true, true, true},    // still both: held, not asked again
      {false, true, false},  // unpublished: released
      {true, true, true},    // again
      {true, false, false},  // preference off: released
  };
  // Expected totals follow from the changes of held: rows three and six take the lock and rows
  // five and seven give it back, which ends at two of each. Row four stays held and must leave the
  // Inhibit count at one.
  int inhibits = 0, releases = 0;
  for (const auto& p : passes) {
    ASSERT_TRUE(SavePublished(data_, p.published));
    ASSERT_TRUE(SaveKeepAwake(data_, p.wanted));
    // Read before the step, since the comparison with the row's expected state decides which total
    // goes up.
    bool before = keep.held();
    keep.step();
    EXPECT_EQ(keep.held(), p.held) << p.published << p.wanted;
    if (!before && p.held) ++inhibits;
    if (before && !p.held) ++releases;
    // The Inhibit call is expected in the log as soon as step returns. The release is recorded by
    // another process in its own time, so the next line polls for it.
    EXPECT_EQ(count("\"Inhibit\""), inhibits);
    ASSERT_TRUE(waitFor([&] { return count("\"released\"") == releases; }, 5s)) << services_->log();
  }
  // Pins the start and the end of the argument list: what is blocked and by whom come first, and
  // the closing bracket after "block" shows that the mode is the last argument. The reason in
  // between is left open.
  EXPECT_NE(services_->log().find(R"("args": ["sleep:idle", "Ambrel Node")"), std::string::npos) << services_->log();
  EXPECT_NE(services_->log().find(R"("block"])"), std::string::npos);
  EXPECT_TRUE(sink_->contains("keep-awake held: the computer will not sleep while published"));
  EXPECT_TRUE(sink_->contains("keep-awake released"));
}

// Covers a failed attempt that is repeated: the warning must not come back on each pass, and the
// failure must not stop later passes from asking again.
TEST_F(KeepAwakeTest, NoLoginManagerWarnsOnceAndTriesAgain) {
  // The system bus is there, nobody serves logind on it.
  auto system = newSystem();
  KeepAwake keep(*system, data_, log_);
  ASSERT_TRUE(SavePublished(data_, true));
  ASSERT_TRUE(SaveKeepAwake(data_, true));
  // Both passes want the lock and fail to get it. The second is there to show that it adds no
  // second warning, which the search from first + 1 checks below.
  keep.step();
  keep.step();
  EXPECT_FALSE(keep.held());
  std::string text = sink_->text();
  size_t first = text.find("keep-awake not available on this system");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("keep-awake not available on this system", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("reason=\"no login manager on the system bus\""), std::string::npos) << text;

  // A login manager that appears later is used on the next pass.
  startServices({});
  // The same object that failed twice is stepped again, so success here proves that the earlier
  // failure was not remembered as final.
  keep.step();
  EXPECT_TRUE(keep.held());
}

// The period of one hour takes the next pass out of play: the lock must be taken by a pass at the
// start, and the release can come from the cancel alone. That join returns also shows that the
// cancel interrupts the wait between passes.
TEST_F(KeepAwakeTest, RunEndsWithTheContextAndReleases) {
  startServices({});
  ASSERT_TRUE(SavePublished(data_, true));
  ASSERT_TRUE(SaveKeepAwake(data_, true));
  auto system = newSystem();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init capture gives the thread its own copy of ctx, which is a structured binding here.
  // Everything else is captured by reference, so the thread has to be joined before the locals go.
  std::thread loop([&, ctx = ctx] { RunKeepAwake(ctx, data_, *system, log_, 1h); });
  ASSERT_TRUE(services_->waitLog("\"Inhibit\""));
  cancel();
  loop.join();
  EXPECT_TRUE(services_->waitLog("\"released\"")) << services_->log();
  EXPECT_TRUE(sink_->contains("keep-awake released"));
}

// Uses the loop's default period, unlike the test before it, because here a regular pass has to
// notice the changed file.
TEST_F(KeepAwakeTest, UnpublishingReleasesWithinTheLoopsPeriod) {
  startServices({});
  ASSERT_TRUE(SavePublished(data_, true));
  ASSERT_TRUE(SaveKeepAwake(data_, true));
  auto system = newSystem();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread loop([&, ctx = ctx] { RunKeepAwake(ctx, data_, *system, log_); });
  ASSERT_TRUE(services_->waitLog("\"Inhibit\""));
  // The clock starts before the file is written, so the measured time includes the save. The wait
  // allows 5 s but the limit is 2500 ms: a release after 3 s is still seen and then reported as
  // too late.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(SavePublished(data_, false));
  EXPECT_TRUE(services_->waitLog("\"released\"", 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 2500ms);
  cancel();
  loop.join();
}

// --- autostart --------------------------------------------------------------

class AutostartTest : public ::testing::Test {
 protected:
  // Gives each test its own empty configuration folder, so the entry starts out absent and the
  // user's real autostart folder is not touched.
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.sub("config")); }
  std::string entry() const { return dir_.sub("config/autostart/ambrelnode.desktop"); }
  TempDir dir_;
  EnvGuard env_;
};

// The first value given to newSystem is the program the entry has to start, the second the folder
// that counts as temporary. The program lies outside that folder, so turning autostart on is
// allowed. The space in its path makes the quoting matter.
TEST_F(AutostartTest, OnWritesAnEntryThatStartsThisProgramAndOffRemovesIt) {
  auto program = dir_.write("opt/Ambrel Node/ambrelnode", "#!/bin/sh\n", 0755);
  auto system = newSystem({program, dir_.sub("elsewhere-tmp")});
  expectValue<bool>(system->autostartEnabled(), false);
  ASSERT_TRUE(system->setAutostart(true));
  expectValue<bool>(system->autostartEnabled(), true);

  // Read back the way a session reads it.
  EXPECT_EQ(execOf(entry()), std::vector<std::string>{program});
  EXPECT_NE(testing::readFileOrEmpty(entry()).find("\nName=Ambrel Node\n"), std::string::npos);

  // The second pass turns off what is already off: a missing entry must count as success, not as
  // an error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(system->setAutostart(false)) << "pass " << i;
    expectValue<bool>(system->autostartEnabled(), false);
  }
}

// The program lies two levels below the folder given as temporary, so the check has to cover
// nested folders and not just the direct parent. The refusal must come before anything is written.
TEST_F(AutostartTest, RefusedFromTheTemporaryFolderAndNothingWritten) {
  auto program = dir_.write("tmp/unzipped/ambrelnode", "#!/bin/sh\n", 0755);
  auto system = newSystem({program, dir_.sub("tmp")});
  auto st = system->setAutostart(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Ambrel Node is running from a temporary folder (perhaps straight from the zip); move it to a "
            "permanent folder, open it from there, then turn this on");
  EXPECT_FALSE(pathExists(entry()));
}

// Round trip: autostartEntry writes the path and execOf decodes it as a session would. The paths
// hold characters that are special in one of the layers, such as "%f" for field codes, "$" and
// backquotes for the quoting, and the backslash for both the key file and the quoting.
TEST(AutostartExec, EveryPathComesBackWholeThroughTheEntrysQuoting) {
  const std::string paths[] = {
      "/usr/bin/ambrelnode",
      "/home/ann/My Apps/ambrelnode",
      "/home/ann/quote\"d/ambrel",
      "/home/ann/$HOME/`id`/ambrel",
      "/home/ann/back\\slash/ambrel",
      "/home/ann/100%/ambrel %f",
      "/home/ann/semi;colon & amp/ambrel",
      "/home/ann/unicode-\xc3\xa9t\xc3\xa9/ambrel",
  };
  TempDir dir;
  for (const auto& p : paths) {
    auto text = autostartEntry(p);
    ASSERT_TRUE(text) << p;
    auto file = dir.write("e.desktop", *text);
    EXPECT_EQ(execOf(file), std::vector<std::string>{p}) << *text;
  }
  // Control characters are refused with Invalid instead of being escaped. The last string is given
  // its length of 8, because otherwise it would end at the NUL after "/a/nul" and be an ordinary
  // path.
  for (const std::string& bad : {std::string("/a/new\nline"), std::string("/a/tab\there"), std::string("/a/nul\0x", 8)}) {
    auto r = desktopEntryExec(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  }
}

// --- folder chooser ---------------------------------------------------------

TEST_F(BusTest, FolderChooserReturnsTheChosenFolderAndOpensAtTheStart) {
  // The space in the name has to survive the way back, since the portal protocol hands over the
  // chosen folder as a URI and pickFolder must return a plain path.
  auto chosen = dir_.sub("chosen dir");
  std::filesystem::create_directories(chosen);
  startServices({"--portal", "choose:" + chosen});
  auto system = newSystem();
  auto r = system->pickFolder(dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, chosen);
  // The options sent with the request are checked as well: without "directory" the dialog would
  // choose files, and "current_folder" carries the start folder that was passed in.
  std::string log = services_->log();
  EXPECT_NE(log.find("\"title\": \"Choose the folder to publish\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"directory\": true"), std::string::npos) << log;
  EXPECT_NE(log.find("\"current_folder\": \"" + dir_.path() + "\""), std::string::npos) << log;
}

// Each row makes the portal end the request in another way. A cancel by the user has a kind of its
// own, so callers can tell it from a real failure; the other rows are of kind Other and differ in
// the message.
TEST_F(BusTest, FolderChooserOutcomes) {
  struct Case {
    std::string portal;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"cancel", ErrorKind::NoFolderChosen, "no folder chosen"},
      {"fail", ErrorKind::Other, "the folder dialog failed: the chooser broke"},
      {"vanish", ErrorKind::Other, "the folder dialog failed: the desktop portal went away"},
      {"uri:https://example.com/folder", ErrorKind::Other, "the chosen folder has no file-system path"},
  };
  for (const auto& c : cases) {
    startServices({"--portal", c.portal, "--no-filemanager"});
    auto r = newSystem()->pickFolder("");
    ASSERT_FALSE(r) << c.portal;
    EXPECT_EQ(r.error().message(), c.message) << c.portal;
    EXPECT_TRUE(r.error().is(c.kind)) << c.portal;
    // The old services must leave the bus before the next pass, since startServices builds the new
    // ones before it lets go of the old.
    services_.reset();
  }
}

// The bus runs but no services are started on it. Without a fallback the call must fail as
// Unavailable with the reason; once one is set, it receives the start folder unchanged and its
// answer is passed through.
TEST_F(BusTest, WithoutAPortalTheFallbackDialogIsUsed) {
  auto system = newSystem();
  auto r = system->pickFolder("/start");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Unavailable)) << r.error().message();
  EXPECT_EQ(r.error().message(), "the folder chooser is not available on this system: no desktop portal");

  std::string asked;
  system->setFolderDialogFallback([&](const std::string& start) -> Result<std::string> {
    asked = start;
    return std::string("/from/the/toolkit");
  });
  expectValue<std::string>(system->pickFolder("/start"), "/from/the/toolkit");
  EXPECT_EQ(asked, "/start");
}

// --- opening things -----------------------------------------------------------

TEST_F(BusTest, FoldersGoToTheFileManagerElseToXdgOpen) {
  auto record = fakeOpener();
  auto folder = dir_.sub("site folder");
  std::filesystem::create_directories(folder);
  startServices({});
  ASSERT_TRUE(newSystem()->openFolder(folder));
  EXPECT_TRUE(services_->waitLog("\"ShowFolders\""));
  EXPECT_NE(services_->log().find("file://" + dir_.path() + "/site%20folder"), std::string::npos)
      << services_->log();

  services_.reset();  // no file manager on the bus now
  // The second call gets a relative path, which the opener must receive as an absolute one. The
  // working directory belongs to the whole process, so it is restored before any ASSERT can leave
  // the test.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto st = newSystem()->openFolder("site folder");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st);
  // The marker is written last, so once it is there the record of this start is complete and can
  // be compared as a whole.
  ASSERT_TRUE(waitFor([&] { return testing::readFileOrEmpty(record).find("--end--") != std::string::npos; }, 10s));
  EXPECT_EQ(testing::readFileOrEmpty(record), folder + "\n--end--\n");
}

TEST_F(BusTest, FilesAndWebAddressesReachTheOpenerAsOneUntouchedArgument) {
  auto record = fakeOpener();
  auto system = newSystem();
  const std::string url = "http://localhost:7466/?key=ab$(touch x);c d'e\"";
  ASSERT_TRUE(system->openBrowser("https://example.org/"));
  ASSERT_TRUE(system->openFile(dir_.sub("a file; rm -rf ~.txt")));
  // The opener runs on its own after the call returns, so the two starts may finish in either
  // order. The first and last marker differ as soon as there are two of them.
  ASSERT_TRUE(waitFor([&] {
    std::string t = testing::readFileOrEmpty(record);
    return t.find("--end--") != t.rfind("--end--");
  }, 10s));
  std::string got = testing::readFileOrEmpty(record);
  // Each argument is looked for together with the marker right after it. That proves it arrived as
  // the last line of its start, whichever of the two came first.
  EXPECT_NE(got.find("https://example.org/\n--end--\n"), std::string::npos) << got;
  EXPECT_NE(got.find(dir_.sub("a file; rm -rf ~.txt") + "\n--end--\n"), std::string::npos) << got;

  // Refused before anything is started: schemes other than http and https, a text that xdg-open
  // would take for an option, and addresses with a space or a line break in them.
  for (const std::string bad : {"file:///etc/passwd", "--help", "javascript:alert(1)", "ftp://x/",
                                "http://a b/", "http://x/\n--evil"}) {
    auto st = system->openBrowser(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid)) << bad;
  }
  (void)url;
}

// PATH names a folder that is not created, so the lookup of xdg-open fails. That failure must
// reach the caller as an error of openFile instead of being lost in the started process.
TEST_F(BusTest, AMissingOpenerIsAFailureToStart) {
  env_.set("PATH", dir_.sub("empty-bin"));
  auto st = newSystem()->openFile("/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not start xdg-open: no such file or directory");
}

// --- trash -------------------------------------------------------------------

TEST(Trash, FilesAndFoldersOnTheHomeVolumeGoToTheUsersTrash) {
  TempDir work;  // on the volume of TMPDIR
  std::string home = TrashHome::home();
  // The home trash takes files from its own volume, so the test makes sense only if both folders
  // have the same device number.
  struct stat a {}, b {};
  ASSERT_EQ(::stat(home.c_str(), &a), 0);
  ASSERT_EQ(::stat(work.path().c_str(), &b), 0);
  if (a.st_dev != b.st_dev) GTEST_SKIP() << "the temporary folder is on another volume than the test home";

  // The process id goes into the folder name, which makes a clash in the trash unlikely. An item
  // whose name is already taken there would be stored under another one, and the paths below would
  // miss it.
  std::string stamp = std::to_string(::getpid());
  auto file = work.write("conv-" + stamp + "/message.txt", "hello");
  auto system = newSystem();
  ASSERT_TRUE(system->moveToTrash(work.sub("conv-" + stamp)));
  EXPECT_FALSE(pathExists(work.sub("conv-" + stamp)));
  // The freedesktop layout keeps the item itself under files and a .trashinfo of the same name
  // under info, whose Path line tells where to restore it.
  std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash";
  EXPECT_EQ(testing::readFileOrEmpty(trash + "/files/conv-" + stamp + "/message.txt"), "hello");
  std::string info = testing::readFileOrEmpty(trash + "/info/conv-" + stamp + ".trashinfo");
  EXPECT_NE(info.find("Path=" + work.path() + "/conv-" + stamp), std::string::npos) << info;

  // A path that does not exist must be told apart from a volume without a trash, hence NotExist
  // and not NoTrash.
  auto missing = system->moveToTrash(work.sub("never-was"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist)) << missing.error().message();
}

// Uses /dev/shm as a volume apart from the test home. The error matters, but so does the file: a
// failed move to the trash must not turn into a deletion.
TEST(Trash, AVolumeWithoutTrashSaysSoAndKeepsTheFile) {
  std::string dir = "/dev/shm/ambrel-trash-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0) GTEST_SKIP() << "no /dev/shm here";
  std::string file = dir + "/kept.txt";
  ASSERT_TRUE(writeFileAtomic(file, "still here", 0600));
  auto st = newSystem()->moveToTrash(file);
  // The content is read and the folder removed before the checks, because a failing ASSERT leaves
  // the test at once and would leave the folder behind.
  std::string content = testing::readFileOrEmpty(file);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NoTrash));
  EXPECT_EQ(st.error().message(), "could not move to the trash: no trash available for this folder");
  EXPECT_EQ(content, "still here");
}

// --- no desktop at all ------------------------------------------------------------

TEST(NoBus, EveryBusCallSaysWhatIsMissingWithoutWaiting) {
  TempDir dir;
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // A socket path that does not exist keeps the call from reaching the real system bus of the
  // machine.
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.sub("no-such-socket"));
  // With the session address unset, D-Bus libraries look for a socket named bus in the runtime
  // folder. An empty folder there hides the real session bus.
  env.set("XDG_RUNTIME_DIR", dir.path());
  env.set("PATH", dir.sub("empty-bin"));
  auto system = newSystem();
  auto t0 = std::chrono::steady_clock::now();
  auto inhibit = system->inhibitSleep();
  ASSERT_FALSE(inhibit);
  EXPECT_TRUE(inhibit.error().is(ErrorKind::Unavailable)) << inhibit.error().message();
  auto pick = system->pickFolder("");
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().message(), "the folder chooser is not available on this system: no session bus");
  EXPECT_TRUE(pick.error().is(ErrorKind::Unavailable));
  auto open = system->openFolder("/");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "could not start xdg-open: no such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Unlike a missing socket, this one accepts the connection, so connecting succeeds and a time
// limit has to end the wait for the first reply.
TEST(NoBus, ABusThatNeverAnswersIsGivenUpOnInTime) {
  TempDir dir;
  std::string path = dir.sub("silent.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections up to the backlog without a call to accept, so the client
  // sees an open connection and waits.
  ASSERT_EQ(::listen(fd, 4), 0);  // accepted by the kernel, never answered
  EnvGuard env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
  auto t0 = std::chrono::steady_clock::now();
  auto r = newSystem()->inhibitSleep();
  // Measured right after the call and before the checks, so that it holds the waiting time alone.
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_LT(took, 8s);
}

// The system for machines without a desktop must fail each action with its own message, so the
// user learns which feature is missing.
TEST(Headless, EveryCallSaysWhatIsNotAvailable) {
  auto system = newHeadlessSystem();
  struct Case {
    std::string name;
    Status status;
    std::string message;
    ErrorKind kind;
  };
  // Drops the value type: Result<T> of different T become a plain Status, which lets the calls
  // share one table. The error is passed on unchanged.
  auto status = [](auto r) -> Status {
    if (r) return ok();
    return fail(r.error());
  };
  // The calls are made while this table is built; the loop below just compares what they returned.
  // The trash row has the kind NoTrash, the same as a volume without a trash, so callers can
  // handle both alike.
  const Case cases[] = {
      {"inhibit", status(system->inhibitSleep()), "keep-awake is not available on this system",
       ErrorKind::Unavailable},
      {"autostart", system->setAutostart(true), "start at login is not available on this system",
       ErrorKind::Unavailable},
      {"pick", status(system->pickFolder("")), "the folder chooser is not available on this system",
       ErrorKind::Unavailable},
      {"folder", system->openFolder("/"), "opening folders is not available on this system", ErrorKind::Unavailable},
      {"file", system->openFile("/x"), "opening files is not available on this system", ErrorKind::Unavailable},
      {"browser", system->openBrowser("http://x/"), "opening the browser is not available on this system",
       ErrorKind::Unavailable},
      {"trash", system->moveToTrash("/x"),
       "the trash is not available on this system: no trash available for this folder", ErrorKind::NoTrash},
  };
  // Asking for the state is not an error here: the answer is plainly off, while turning it on
  // fails.
  expectValue<bool>(system->autostartEnabled(), false);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().message(), c.message) << c.name;
    EXPECT_TRUE(c.status.error().is(c.kind)) << c.name;
  }
}

}  // namespace
}  // namespace ambrel
