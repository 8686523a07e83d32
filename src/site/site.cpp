#include "site/site.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ambrel {

namespace {

constexpr std::string_view kHiddenNames[] = {"agents.md", "claude.md"};

// Whether `name` equals the lower-case ASCII `target` under Unicode simple case
// folding. Besides ASCII letters only two characters fold onto ASCII: U+017F
// (long s, folds to s) and U+212A (Kelvin sign, folds to k).
bool foldEqualsAscii(std::string_view name, std::string_view target) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < target.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char want = target[j];
    if (c < 0x80) {
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lc != want) return false;
      i += 1;
    } else if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      if (want != 's') return false;
      i += 2;
    } else if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
    j += 1;
  }
  return i == name.size() && j == target.size();
}

SysTime toSysTime(const struct timespec& ts) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                std::chrono::nanoseconds(ts.tv_nsec)));
}

// ---- opening beneath a directory ----

std::atomic<int> gOpenat2State{0};  // 0 unknown, 1 available, 2 unavailable
std::atomic<bool> gForceWalk{false};

long sysOpenat2(int dirfd, const char* path, struct open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof(*how));
}

bool probeOpenat2() {
  int s = gOpenat2State.load(std::memory_order_relaxed);
  if (s != 0) return s == 1;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = sysOpenat2(AT_FDCWD, ".", &how);
  bool ok = true;
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
  } else if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
    // No openat2 (old kernel) or a sandbox that filters it.
    ok = false;
  }
  gOpenat2State.store(ok ? 1 : 2, std::memory_order_relaxed);
  return ok;
}

// Splits a relative path into its components (empty ones dropped).
void pushComponents(std::vector<std::string>& pending, std::string_view path) {
  // pending is used as a stack: the next component is at the back.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

// The component-by-component walk for kernels without openat2: every step is
// an openat with O_NOFOLLOW relative to a directory we hold open; links are
// read and resolved by hand, ".." goes back to the previous directory held,
// and anything that would climb above the root or jump to "/" is refused.
int walkBeneath(int rootfd, const std::string& rel, int flags, int& err) {
  std::vector<int> dirs;  // owned descriptors of the directories below the root
  auto cur = [&] { return dirs.empty() ? rootfd : dirs.back(); };
  auto cleanup = [&] {
    for (int fd : dirs) ::close(fd);
    dirs.clear();
  };
  std::vector<std::string> pending;
  pushComponents(pending, rel);
  if (!rel.empty() && rel[0] == '/') {
    err = EXDEV;
    return -1;
  }
  if (pending.empty()) pending.push_back(".");
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (comp == "." && !last) continue;
    if (comp == "..") {
      if (dirs.empty()) {
        cleanup();
        err = EXDEV;
        return -1;
      }
      ::close(dirs.back());
      dirs.pop_back();
      if (last) pending.push_back(".");
      continue;
    }
    int pfd = ::openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
      err = errno;
      cleanup();
      return -1;
    }
    struct stat st {};
    if (::fstat(pfd, &st) != 0) {
      err = errno;
      ::close(pfd);
      cleanup();
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        ::close(pfd);
        cleanup();
        err = ELOOP;
        return -1;
      }
      char buf[4096];
      ssize_t n = ::readlinkat(pfd, "", buf, sizeof buf);
      ::close(pfd);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
        cleanup();
        err = n < 0 ? errno : ENAMETOOLONG;
        return -1;
      }
      std::string_view target(buf, static_cast<size_t>(n));
      if (target[0] == '/') {
        cleanup();
        err = EXDEV;
        return -1;
      }
      pushComponents(pending, target);
      if (pending.empty()) pending.push_back(".");
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        ::close(pfd);
        cleanup();
        err = ENOTDIR;
        return -1;
      }
      // Reopen as a searchable directory; O_NOFOLLOW keeps a swapped-in link out.
      int dfd = ::openat(cur(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(pfd);
      if (dfd < 0) {
        err = errno;
        cleanup();
        return -1;
      }
      dirs.push_back(dfd);
      continue;
    }
    ::close(pfd);
    int fd = ::openat(cur(), comp.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) err = errno;
    cleanup();
    return fd;
  }
  // The path resolved to a directory held in `dirs` (or the root itself).
  int fd = ::openat(cur(), ".", flags);
  if (fd < 0) err = errno;
  cleanup();
  return fd;
}

}  // namespace

// ---- errors ----

Error errNotFound() { return Error("not found", ErrorKind::NotFound); }
Error errIsDirectory() { return Error("is a directory", ErrorKind::IsDirectory); }
bool isNotFound(const Error& e) { return e.is(ErrorKind::NotFound); }
bool isDirectoryError(const Error& e) { return e.is(ErrorKind::IsDirectory); }

// ---- names and paths ----

bool isAgentFileName(std::string_view name) {
  for (auto h : kHiddenNames) {
    if (foldEqualsAscii(name, h)) return true;
  }
  return false;
}

bool HiddenName(std::string_view name) {
  if (name.empty() || name[0] == '.') return true;
  if (name.size() > kMaxNameBytes) return true;
  return isAgentFileName(name);
}

std::pair<std::string, bool> cleanPath(std::string_view p) {
  if (p.size() > kMaxRequestPathBytes) return {{}, false};
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return {{}, false};
  if (p.empty() || p[0] != '/') return {{}, false};
  std::string_view rest = p.substr(1);
  std::string out;
  out.reserve(rest.size());
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    bool lastSeg = slash == std::string_view::npos;
    std::string_view seg = rest.substr(start, lastSeg ? std::string_view::npos : slash - start);
    if (seg.empty()) {
      if (!lastSeg) return {{}, false};  // a doubled slash
      break;                             // one trailing slash
    }
    if (seg.size() > kMaxNameBytes || seg[0] == '.' || isAgentFileName(seg)) return {{}, false};
    if (!out.empty()) out.push_back('/');
    out.append(seg);
    if (lastSeg) break;
    start = slash + 1;
  }
  return {std::move(out), true};
}

// ---- File ----

File::File(File&& o) noexcept
    : Name(std::move(o.Name)), Size(o.Size), ModTime(o.ModTime), fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    Name = std::move(o.Name);
    Size = o.Size;
    ModTime = o.ModTime;
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(void* buf, size_t n) {
  if (fd_ < 0) return fail("read " + Name + ": file already closed", ErrorKind::Closed);
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(errnoError(errno, "read", Name));
  }
}

Result<size_t> File::readAt(void* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return fail("read " + Name + ": file already closed", ErrorKind::Closed);
  if (offset < 0) return fail("read " + Name + ": negative offset", ErrorKind::Invalid);
  while (true) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(errnoError(errno, "read", Name));
  }
}

Result<int64_t> File::seek(int64_t offset, int whence) {
  if (fd_ < 0) return fail("seek " + Name + ": file already closed", ErrorKind::Closed);
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return fail(errnoError(errno, "seek", Name));
  return static_cast<int64_t>(r);
}

Status File::close() {
  if (fd_ < 0) return fail("close " + Name + ": file already closed", ErrorKind::Closed);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(errnoError(errno, "close", Name));
  return ok();
}

// ---- opening beneath ----

bool openat2Available() { return !gForceWalk.load() && probeOpenat2(); }
void forceBeneathWalkForTesting(bool on) { gForceWalk.store(on); }

int openBeneath(int dirfd, const std::string& rel, int flags, int& err) {
  if (openat2Available()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = sysOpenat2(dirfd, p, &how);
      if (fd >= 0) return static_cast<int>(fd);
      err = errno;
      // EAGAIN: a rename raced with the lookup of ".."; the kernel asks to retry.
      if (err != EAGAIN && err != EINTR) return -1;
    }
    return -1;
  }
  return walkBeneath(dirfd, rel, flags | O_CLOEXEC, err);
}

// ---- where an open file really is ----

std::string descriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool hiddenBelow(std::string_view realRoot, std::string_view realPath) {
  if (realRoot.empty() || realRoot[0] != '/' || realPath.empty() || realPath[0] != '/') return true;
  std::string_view rest;
  if (realRoot == "/") {
    rest = realPath.substr(1);
  } else {
    if (realPath.size() < realRoot.size() || realPath.compare(0, realRoot.size(), realRoot) != 0) return true;
    if (realPath.size() == realRoot.size()) return false;
    if (realPath[realRoot.size()] != '/') return true;
    rest = realPath.substr(realRoot.size() + 1);
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (HiddenName(seg)) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// ---- Site ----

struct Site::Handle {
  int fd = -1;
  explicit Handle(int f) : fd(f) {}
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

Site::Site(std::string dir, std::shared_ptr<Handle> h) : dir_(std::move(dir)), handle_(std::move(h)) {}

Site::~Site() = default;

Result<std::shared_ptr<Site>> Site::open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", dir));
  return std::shared_ptr<Site>(new Site(dir, std::make_shared<Handle>(fd)));
}

Status Site::Close() {
  // The descriptor itself is closed when the last open running through it
  // lets go of the handle, so a racing open can never see a reused number.
  std::shared_ptr<Handle> last;
  {
    std::lock_guard lk(handleMu_);
    last.swap(handle_);
  }
  return ok();
}

std::shared_ptr<Site::Handle> Site::handle() const {
  std::lock_guard lk(handleMu_);
  return handle_;
}

Result<File> Site::openFile(const std::string& rel) const {
  std::shared_ptr<Handle> h = handle();
  if (!h) return fail(errNotFound());
  int err = 0;
  // O_NONBLOCK keeps a named pipe from blocking the open; O_NOCTTY keeps a
  // terminal device from becoming ours. Neither is ever served anyway.
  int fd = openBeneath(h->fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, err);
  if (fd < 0) return fail(errNotFound());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(errNotFound());
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errNotFound());
  }
  // The request path was checked for hidden names, but a link inside the
  // folder (notes -> .git) may have led the open to one: the same rules
  // apply to the path the file really has below the folder.
  if (hiddenBelow(descriptorPath(h->fd), descriptorPath(fd))) {
    ::close(fd);
    return fail(errNotFound());
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(errIsDirectory());
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return File(fd, rel, static_cast<int64_t>(st.st_size), toSysTime(st.st_mtim));
}

Result<File> Site::Open(std::string_view requestPath) {
  auto [clean, accepted] = cleanPath(requestPath);
  if (!accepted) return fail(errNotFound());
  if (clean.empty()) return openFile("index.html");
  auto r = openFile(clean);
  if (!r && isDirectoryError(r.error())) return openFile(clean + "/index.html");
  return r;
}

// ---- listing ----

namespace {

struct Walker {
  Listing& out;
  std::string rootDir;

  // Walks the open directory `dfd` (owned) whose relative path is `rel` ("" for the root).
  bool walk(int dfd, const std::string& rel) {
    int rfd = ::dup(dfd);
    DIR* d = rfd >= 0 ? ::fdopendir(rfd) : nullptr;
    if (!d) {
      int e = errno;
      if (rfd >= 0) ::close(rfd);
      ::close(dfd);
      out.error = errnoError(e, "open", rel.empty() ? rootDir : rootDir + "/" + rel);
      return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
      ::close(dfd);
      out.error = errnoError(readErr, "readdirent", rel.empty() ? rootDir : rootDir + "/" + rel);
      return false;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string p = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      bool haveStat = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const char* reason = nullptr;
      if (name[0] == '.') {
        reason = "dotfile";
      } else if (isAgentFileName(name)) {
        reason = "agent instruction file";
      } else if (name.size() > kMaxNameBytes) {
        reason = "name too long";
      }
      if (reason) {
        out.skipped.push_back(Skipped{"/" + p, reason});
        continue;
      }
      if (!haveStat) continue;  // vanished or unreadable: left out without a word
      if (S_ISDIR(st.st_mode)) {
        int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) {
          int e = errno;
          ::close(dfd);
          out.error = errnoError(e, "open", rootDir + "/" + p);
          return false;
        }
        if (!walk(cfd, p)) {
          ::close(dfd);
          return false;
        }
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        out.skipped.push_back(Skipped{"/" + p, "not a regular file"});
        continue;
      }
      out.entries.push_back(Entry{"/" + p, static_cast<int64_t>(st.st_size)});
    }
    ::close(dfd);
    return true;
  }
};

}  // namespace

Result<int> Site::openRoot() const {
  std::shared_ptr<Handle> h = handle();
  if (!h) return fail("open " + dir_ + ": folder closed", ErrorKind::Closed);
  int fd = ::openat(h->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", dir_));
  return fd;
}

Listing Site::List() const {
  Listing out;
  std::shared_ptr<Handle> h = handle();
  if (!h) {
    out.error = Error("list " + dir_ + ": folder closed", ErrorKind::Closed);
    return out;
  }
  int fd = ::openat(h->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errnoError(errno, "open", dir_);
    return out;
  }
  Walker w{out, dir_};
  w.walk(fd, "");
  auto byPath = [](const auto& a, const auto& b) { return a.Path < b.Path; };
  std::sort(out.entries.begin(), out.entries.end(), byPath);
  std::sort(out.skipped.begin(), out.skipped.end(), byPath);
  return out;
}

}  // namespace ambrel
