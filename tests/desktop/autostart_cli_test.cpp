// `ambrelnode autostart on|off` as the owner runs it: real entry files under
// a temporary XDG_CONFIG_HOME, and a copy of the program in the temporary
// folder refused.
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

TEST(AutostartCommand, OnWritesTheEntryOffRemovesItTwice) {
  TempDir dir;
  // A temporary folder of its own, so a checkout under /tmp (where the
  // program would be refused) makes no difference.
  std::filesystem::create_directories(dir.sub("tmp"));
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", dir.sub("config")}, {"HOME", dir.path()}, {"TMPDIR", dir.sub("tmp")}};
  std::string entry = dir.sub("config/autostart/ambrelnode.desktop");
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    bool entry;
  };
  const Step steps[] = {
      {{"autostart", "on"}, 0, "Start at login on: Ambrel Node starts when you log in to this computer.\n", "", true},
      {{"autostart", "off"}, 0, "Start at login off.\n", "", false},
      {{"autostart", "off"}, 0, "Start at login off.\n", "", false},
      {{"autostart", "maybe"}, 1, "", "ambrelnode: usage: ambrelnode autostart on|off\n", false},
  };
  for (const auto& s : steps) {
    auto r = testing::runProgram(testing::binary(), s.args, env);
    EXPECT_EQ(r.status, s.status) << s.args[1] << r.err;
    EXPECT_EQ(r.out, s.out) << s.args[1];
    EXPECT_EQ(r.err, s.err) << s.args[1];
    EXPECT_EQ(std::filesystem::exists(entry), s.entry) << s.args[1];
    if (s.entry) {
      EXPECT_NE(testing::readFileOrEmpty(entry).find("\nExec=\"" + real(testing::binary()) + "\"\n"),
                std::string::npos)
          << testing::readFileOrEmpty(entry);
    }
  }
}

TEST(AutostartCommand, ACopyInTheTemporaryFolderIsRefusedAndWritesNothing) {
  TempDir dir;
  std::string copy = dir.sub("unzipped/ambrelnode");
  std::filesystem::create_directories(dir.sub("unzipped"));
  std::filesystem::copy_file(testing::binary(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto r = testing::runProgram(copy, {"autostart", "on"},
                               {{"XDG_CONFIG_HOME", dir.sub("config")}, {"HOME", dir.path()}, {"TMPDIR", dir.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ambrelnode: Ambrel Node is running from a temporary folder (perhaps straight from the zip); move it to "
            "a permanent folder, open it from there, then turn this on\n");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("config/autostart")));
}

}  // namespace
}  // namespace ambrel
