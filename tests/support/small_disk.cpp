/*
 * Forks a child that mounts a small tmpfs in its own mount namespace, runs the test's body there
 * and reports back through a pipe. The first letter of the report says whether the set-up failed
 * or the body ran, and the parent turns that into a skip reason or a failure text. The parent
 * reads the pipe to its end before it waits for the child, then removes the directory. A second
 * function uses up the space on such a disk.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ambrel::testing {

namespace {

// The file must exist already, as there is no O_CREAT. The text goes out in one write because the
// kernel accepts an ID map only as a single write.
bool writeText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool okay = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return okay;
}

// In the child: a mount namespace of its own (inside a user namespace when
// not root). Empty on success, else why not.
std::string enterMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) return {};
  // Kept because the second unshare overwrites errno, and the message gives both reasons.
  int first = errno;
  // Read before the user namespace is entered: inside it, until a map is written, getuid gives the
  // overflow ID instead.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(first) + ", with a user namespace: " + std::strerror(errno);
  }
  // Without privileges the kernel refuses a gid_map until setgroups is denied. Each map then
  // covers a single ID, kept as it is: user 1000 writes "1000 1000 1".
  writeText("/proc/self/setgroups", "deny");
  if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return "cannot map the user in the new user namespace";
  }
  return {};
}

void sendAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

SmallDiskOutcome onSmallDisk(size_t bytes, const std::function<std::string(const std::string& dir)>& body) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = base + "/ambrel-small-disk-XXXXXX";
  // mkdtemp puts the final name into the buffer it is given, so it needs a writable copy ending in
  // a null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return {std::string("mkdtemp: ") + std::strerror(errno), {}};
  std::string dir(name.data());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::rmdir(dir.c_str());
    return {std::string("pipe: ") + std::strerror(errno), {}};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string why = enterMountNamespace();
    // A new namespace can still share mount events with the one it was copied from. Making
    // everything private first keeps the tmpfs from appearing outside the child.
    if (why.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = std::string("make mounts private: ") + std::strerror(errno);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (why.empty() && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      why = std::string("mount tmpfs: ") + std::strerror(errno);
    if (!why.empty()) {
      // _exit leaves out the exit handlers and stream buffers that the child copied from the test
      // program.
      sendAll(fds[1], "S" + why);
      ::_exit(0);
    }
    std::string failure;
    try {
      failure = body(dir);
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
    // The "R" goes out even when the body held, so a good run differs from a child that died
    // without a word.
    sendAll(fds[1], "R" + failure);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // The end of the pipe shows only when no write end is open, which is why the parent has closed
  // its own copy by now.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Waiting before the read loop could hang: a child with a report larger than the pipe holds
  // would block in write. After a failed fork the wait is skipped, but the directory is still
  // removed.
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::rmdir(dir.c_str());
  if (pid < 0) return {std::string("fork: ") + std::strerror(errno), {}};
  if (got.empty()) return {{}, "the child ended without a report (status " + std::to_string(status) + ")"};
  // "Smount tmpfs: ..." becomes a skip reason without the S, while a lone "R" leaves both texts
  // empty, meaning the body held.
  if (got[0] == 'S') return {got.substr(1), {}};
  return {{}, got.substr(1)};
}

// The file stays after the call, so the disk remains full for what the test does next. A result of
// 0 can also mean that the file couldn't be opened.
size_t fillDisk(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(4096, 'f');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  // Whatever is left is less than a block: take it byte by byte.
  for (;;) {
    ssize_t n = ::write(fd, "f", 1);
    if (n != 1) break;
    ++total;
  }
  ::close(fd);
  return total;
}

}  // namespace ambrel::testing
