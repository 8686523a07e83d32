/*
 * Gives tests a temporary folder, a way to run code without root rights, polling for a condition,
 * and child programs with captured output. Both ways of running a program start it through the
 * same helper, which hands back its pid and two pipes. One collects everything and returns at the
 * end or on timeout; the other keeps the program running and empties its pipes whenever a test
 * asks for output or waits. Exit by a signal is reported as 128 plus the signal number in both.
 */
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ambrel::testing {

TempDir::TempDir() {
  // An empty TMPDIR is treated like an unset one.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ambrel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator gives a folder before it steps into it, so restoring the mode here lets the
    // walk go down. Links are left out because chmod follows them and could change something
    // outside the temporary folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  // The error_code form is used here because an exception must not leave a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Creates the parent folders as needed. The mode is set by chmod after the file is closed, so the
// umask doesn't alter it and a read-only mode doesn't hinder the writing.
std::string TempDir::write(const std::string& rel, const std::string& content, unsigned mode) const {
  std::string p = sub(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::read(const std::string& rel) const { return readFileOrEmpty(sub(rel)); }

// A missing file and an empty one both give an empty text.
std::string readFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// As root, the body runs in a forked child: values it sets in captured variables don't reach the
// caller, and its test failures come back only as an exit status. Otherwise it runs right here.
void asUnprivileged(const std::vector<std::string>& ownedFolders, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = ::getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Ownership has to change while the child is still root. lchown acts on a link itself and not
    // on its target.
    for (const auto& f : ownedFolders) {
      std::error_code ec;
      (void)::lchown(f.c_str(), uid, gid);
      for (const auto& e : std::filesystem::recursive_directory_iterator(f, ec)) (void)::lchown(e.path().c_str(), uid, gid);
    }
    // The user ID goes last, since without root the process may no longer change its groups.
    // Setting the real, effective and saved IDs together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      std::fprintf(stderr, "cannot drop to an unprivileged user: %s\n", std::strerror(errno));
      std::fflush(nullptr);
      ::_exit(3);
    }
    body();
    // _exit doesn't flush the streams, so failure messages would be lost without this. HasFailure
    // also counts failures the test had before the fork.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run as an unprivileged user failed (wait status " << status << ")";
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // Tries once more, because the condition may have come true since the check above.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(every);
  }
}

namespace {

// Starts program with args and env (an empty value unsets), standard input from
// /dev/null, and gives its pid and the read ends of its output pipes.
pid_t spawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, int& outFd, int& errFd) {
  // The close-on-exec flag isn't copied by dup2, so descriptors 0 to 2 survive execv while the
  // pipe originals close. A write end left open elsewhere would keep the reader from seeing the
  // end.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Runs in the child, so the test's own environment stays as it was; variables not named here
    // are inherited.
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails, so a program that can't be started shows up as exit status
    // 127. execv doesn't search PATH.
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  int outFd, errFd;
  pid_t pid = spawnChild(program, args, env, outFd, errFd);
  ProcessResult r;
  auto until = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  bool killed = false;
  // Both pipes are read in one loop, as a program blocked on a full error pipe would never finish
  // its standard output. The loop ends when both pipes close, not when the program exits.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP))) {
        char buf[8192];
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fds[k].fd);
          // poll ignores an entry with a negative descriptor, so the closed pipe drops out while
          // the other is still read.
          fds[k].fd = -1;
          --open;
        } else {
          (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A program killed after the timeout gets 128 + 9 = 137, and its error text gains a note below.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  if (killed) r.err += "\n[killed after timeout]";
  return r;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return so that the caller can bind the port itself.
int freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  pid_ = spawnChild(program, args, env, outFd_, errFd_);
}

// Kills a program that wait hasn't collected, then reaps it so that no zombie stays behind.
Process::~Process() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Reads at most one block of 8192 bytes from each pipe. A pipe at its end is closed and marked -1,
// which also takes it out of later polls.
void Process::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  if (n <= 0) return;
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP))) {
      char buf[8192];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) (k == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
      else {
        ::close(fds[k].fd);
        (k == 0 ? outFd_ : errFd_) = -1;
      }
    }
  }
}

namespace {
// The get pointer selects out or err, and calling it also fetches new output. The search covers
// everything since the start, so text that came earlier matches at once.
bool waitText(Process& p, std::string (Process::*get)(), const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((p.*get)().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

// Takes what is there without waiting, and stops at the first round that adds no bytes to either
// text.
std::string Process::out() {
  while (outFd_ >= 0 || errFd_ >= 0) {
    size_t before = out_.size() + err_.size();
    pump(0);
    if (out_.size() + err_.size() == before) break;
  }
  return out_;
}

std::string Process::err() {
  // Called for its effect: it empties both pipes, so err_ is up to date too.
  out();
  return err_;
}

bool Process::waitOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitText(*this, &Process::out, text, timeout);
}

bool Process::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitText(*this, &Process::err, text, timeout);
}

void Process::signal(int sig) {
  // Once wait has reaped the program, the system may give its pid to another process, so nothing
  // is sent then.
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

// On timeout gives -1 and leaves the program running, so it can be called again. After the exit it
// returns the stored status at once.
int Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    // Emptied in each round, because a program stuck writing to a full pipe would never exit.
    out();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Fetches what the program wrote between the last round and its exit.
  out();
  return status_;
}

}  // namespace ambrel::testing
