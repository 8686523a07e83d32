// Shared test helpers: a temporary folder, waiting on a condition with a
// deadline, and running the real executable.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel::testing {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parent folders) and returns its path.
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

// Polls pred until it holds or the timeout passes; true when it held.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every = std::chrono::milliseconds(10));

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs the program with args (no shell), with extra environment variables set
// (an empty value unsets), standard input from /dev/null; gives up after timeout.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program running in the background with its output collected, for tests
// that talk to a running node. Killed (SIGKILL) when destroyed if still running.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output / error holds the text; false on timeout or exit.
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout);
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout);
  std::string out();
  std::string err();
  void signal(int sig);
  // Waits for the exit; the status (or 128+signal), or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -1;
  bool exited_ = false;
};

// Runs body as an unprivileged user, for checks that root's powers would
// make pass for the wrong reason (permissions it ignores). Not root: runs it
// here. Root: runs it in a child process that first hands the given folders
// (recursively) to the user "nobody" and then drops to that user and its
// group; the child's failures are the test's. Call it from the test's thread
// with no other threads of the test's own running.
void asUnprivileged(const std::vector<std::string>& ownedFolders, const std::function<void()>& body);

// The ambrelnode executable built beside the tests.
inline std::string binary() { return AMBREL_BINARY; }
inline std::string sourceDir() { return AMBREL_SOURCE_DIR; }

std::string readFileOrEmpty(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

}  // namespace ambrel::testing
