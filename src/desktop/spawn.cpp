/*
 * Launches a program with a clean signal state in a session of its own, then leaves a background
 * thread to collect its exit status.
 */
#include "desktop/spawn.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace ambrel {

Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from program and args, which outlive the spawn call; the list must end in
  // null.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  // Blocked and ignored signals survive exec, so without this reset the child would inherit ours.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // Its own session: the helper outlives us and gets none of our terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errnoError(rc, "could not start " + program));
  // Without this wait the finished child would remain a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace ambrel
