// Private D-Bus buses for one test: a dbus-daemon of our own per bus, its
// address exported in the environment while the object lives, and the
// recording desktop services of desktop_services.py.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/test_support.h"

namespace ambrel::testing {

// Sets or unsets environment variables and puts the old values back.
class EnvGuard {
 public:
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(key.c_str(), value->c_str(), 1);
    else
      ::unsetenv(key.c_str());
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One dbus-daemon; "" address when it could not start.
class PrivateBus {
 public:
  explicit PrivateBus(const TempDir& dir, const std::string& name) {
    std::string out = dir.sub(name + ".addr");
    std::string cmd = "dbus-daemon --session --fork --print-address=1 --print-pid=1 >" + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(out);
    std::getline(in, address_);
    in >> pid_;
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  int pid_ = -1;
};

inline bool havePython3Dbus() {
  return std::system("/usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") == 0 &&
         std::system("command -v dbus-daemon >/dev/null 2>&1") == 0;
}

// The recording services; `log` collects one JSON line per call.
class DesktopServices {
 public:
  DesktopServices(const TempDir& dir, const std::vector<std::string>& args)
      : log_(dir.sub("services-" + std::to_string(++started()) + ".log")) {
    std::vector<std::string> a = {sourceDir() + "/tests/desktop/desktop_services.py", "--log", log_};
    a.insert(a.end(), args.begin(), args.end());
    proc_ = std::make_unique<Process>("/usr/bin/python3", a);
    ready_ = waitFor([&] { return readFileOrEmpty(log_).find("\"ready\"") != std::string::npos; },
                     std::chrono::seconds(20));
  }
  bool ready() const { return ready_; }
  std::string log() const { return readFileOrEmpty(log_); }
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
  }
  std::string err() { return proc_->err(); }
  ~DesktopServices() {
    proc_->signal(SIGTERM);
    proc_->wait(std::chrono::seconds(10));
  }

 private:
  static int& started() {
    static int n = 0;
    return n;
  }
  std::string log_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace ambrel::testing
