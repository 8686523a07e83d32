// The key backup against a real Secret Service: gnome-keyring on a private
// session bus, with a throw-away home holding an unlocked login keyring.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "identity/key_backup.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// Looks through PATH as a shell would, with a fallback when it is unset. Empty entries are
// skipped; otherwise they would turn into a lookup in the root folder.
bool haveProgram(const char* name) {
  for (const auto& dir : split(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", ":")) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts one bus and one keyring daemon for the whole suite. Setup that cannot finish records a
// reason and returns, and SetUp then turns that reason into a skip for each test. The bus address
// goes into this process's environment, where the daemon inherits it.
class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static members outlive a run of the suite, so a reason from an earlier repetition has to be
    // cleared.
    skipReason_.clear();
    if (!haveProgram("dbus-daemon") || !haveProgram("gnome-keyring-daemon")) {
      skipReason_ = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    home_ = new TempDir();
    std::filesystem::create_directories(home_->sub(".local/share/keyrings"));
    home_->write(".local/share/keyrings/login.keyring",
                 "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n", 0600);
    home_->write(".local/share/keyrings/default", "login", 0600);
    std::filesystem::create_directories(home_->sub("run"));
    ::chmod(home_->sub("run").c_str(), 0700);

    std::string busFile = home_->sub("bus.txt");
    // With --fork the command returns once the daemon is in the background, so system() doesn't
    // block. Address and process ID both go to standard output, one per line, and end up in
    // busFile.
    std::string cmd = "dbus-daemon --session --fork --print-address=1 --print-pid=1 >" + busFile + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      skipReason_ = "could not start a private D-Bus session";
      return;
    }
    // The first line is read whole as the address, then the number after it. Without a number
    // busPid_ stays 0 and the check below catches it.
    std::ifstream in(busFile);
    std::string address;
    std::getline(in, address);
    in >> busPid_;
    if (address.empty() || busPid_ <= 0) {
      skipReason_ = "the private D-Bus session printed no address";
      return;
    }
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    savedBus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // HOME and XDG_RUNTIME_DIR are changed for the daemon alone, so it uses the keyring prepared
    // above while the test process keeps its own.
    std::string keyring = "env HOME=" + home_->path() + " XDG_RUNTIME_DIR=" + home_->sub("run") +
                          " gnome-keyring-daemon --start --components=secrets >" + home_->sub("keyring.txt") +
                          " 2>&1";
    if (std::system(keyring.c_str()) != 0) {
      skipReason_ = "gnome-keyring-daemon did not start";
      return;
    }
    // Probe: a store that cannot write (no prompter for a locked keyring,
    // for instance) makes the test meaningless here.
    auto store = systemKeyStore();
    if (auto st = store->write("ambrel probe", "x"); !st) {
      skipReason_ = "the Secret Service refused a write: " + st.error().message();
      return;
    }
    (void)store->remove("ambrel probe");
  }

  static void TearDownTestSuite() {
    // The test for a positive number matters: kill with 0 would signal the test's own process
    // group.
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);  // gnome-keyring ends with its bus
    busPid_ = 0;
    if (savedBus_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_.c_str(), 1);
    // home_ is still null if setup stopped before creating it; deleting null does nothing.
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // Static because the suite's setup and teardown run without a fixture object, and inline so that
  // they need no definition outside the class.
  static inline TempDir* home_ = nullptr;
  static inline pid_t busPid_ = 0;
  static inline std::string skipReason_;
  static inline std::string savedBus_;
};

TEST_F(SecretServiceTest, WriteReadReplaceRemove) {
  auto store = systemKeyStore();
  const std::string target = "Ambrel Node identity 0011223344556677";
  // NotExist has to be told apart from an unreachable service, since only an absent record may
  // lead to a new key. This read must come before the first write.
  auto none = store->read(target);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NotExist)) << none.error().message();

  ASSERT_TRUE(store->write(target, "{\"a\":1}"));
  ASSERT_TRUE(store->write(target, "{\"a\":2}"));  // replaces, never duplicates
  auto got = store->read(target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"a\":2}");

  ASSERT_TRUE(store->remove(target));
  EXPECT_FALSE(store->read(target));
  EXPECT_TRUE(store->remove(target));  // already gone
}

TEST_F(SecretServiceTest, IdentityComesBackAfterTheSettingsFolderIsDeleted) {
  TempDir t;
  std::string dir = t.sub("settings");
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  // Called without a store, LoadIdentity uses the system's, as the reads through systemKeyStore
  // below confirm.
  auto first = LoadIdentity(dir, log);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(sink->contains("could not back up")) << sink->text();

  std::filesystem::remove_all(dir);
  auto back = LoadIdentity(dir, log);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->restored);
  EXPECT_EQ(back->id.PrivateKey, first->id.PrivateKey);

  // Another folder gets its own identity and credential.
  auto other = LoadIdentity(t.sub("other"), log);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->created);
  EXPECT_NE(other->id.PrivateKey, first->id.PrivateKey);

  ASSERT_TRUE(ForgetIdentity(dir));
  // Forgetting one folder must leave the other's record in place, although both live in the same
  // keyring.
  auto store = systemKeyStore();
  EXPECT_FALSE(readKeyBackup(*store, dir));
  EXPECT_TRUE(readKeyBackup(*store, t.sub("other")));
  ASSERT_TRUE(ForgetIdentity(t.sub("other")));
}

}  // namespace
}  // namespace ambrel
