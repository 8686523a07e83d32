// Small helpers shared by the rtc tests, the peer tool and the benchmarks;
// no test framework here, so programs that only print figures can use them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace ambrel::rtc::testing {

// Resident memory of this process in KiB.
inline long rssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Debian's coturn as a STUN-only server on a loopback port, stopped when
// destroyed; not running when coturn is not installed.
class Coturn {
 public:
  explicit Coturn(uint16_t port) : port_(port) {
    if (access("/usr/bin/turnserver", X_OK) != 0) return;
    std::vector<std::string> args = {"turnserver", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                                     "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout",
                                     "--no-stdout-log", "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, "/usr/bin/turnserver", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

}  // namespace ambrel::rtc::testing
