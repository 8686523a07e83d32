// Sets and restores environment variables for one test, and gives the test a
// home folder of its own with no AMBRELNODE_* variables in effect.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace ambrel::testing {

class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home folder, nothing of the real environment's node settings.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp.path());
    env.unset("XDG_CONFIG_HOME");
    for (const char* k : {"AMBRELNODE_CONFIG", "AMBRELNODE_SERVER", "AMBRELNODE_DATA_DIR", "AMBRELNODE_PUBLIC_DIR",
                          "AMBRELNODE_PREVIEW_ADDR", "AMBRELNODE_STUN", "AMBRELNODE_PORTMAP", "AMBRELNODE_UI_ADDR",
                          "AMBRELNODE_TRAY"})
      env.unset(k);
  }
  std::string home() const { return tmp.path(); }
  std::string dataDir() const { return tmp.path() + "/Ambrel/settings"; }

  TempDir tmp;
  EnvGuard env;
};

}  // namespace ambrel::testing
