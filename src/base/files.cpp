/*
 * Reads and writes whole files, makes folders and works out paths. A write goes to a hidden
 * temporary file beside the target and is renamed over it, so a reader opening the path gets the
 * old content or the new, not a mixture. removeInterruptedWrites recognises the names such writes
 * leave when the process dies halfway, so the naming in both places must stay in step. Joining and
 * cleaning paths works on text alone and does not resolve links.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace ambrel {

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  // write may take only part of the data, so the loop goes on from where it stopped. EINTR means a
  // signal came before anything was written, and the call is repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write", path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = dirName(path);
  // The temporary file sits in the target's folder because rename works only within one file
  // system.
  std::string tmpl = pathJoin(dir, "." + baseName(path) + ".tmpXXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", tmpl));
  std::string tmp(name.data());
  auto cleanup = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto st = writeAll(fd, data, tmp); !st) return cleanup(st.error());
  // mkostemp creates the file with mode 0600, so the wanted mode is set here, unaffected by the
  // umask.
  if (::fchmod(fd, mode) != 0) return cleanup(errnoError(errno, "chmod", tmp));
  // The data must reach the disk before the rename; otherwise a crash could leave path naming an
  // empty or partial file.
  if (::fsync(fd) != 0) return cleanup(errnoError(errno, "sync", tmp));
  int cfd = fd;
  // Marks the descriptor as given up, so cleanup does not close it a second time when close itself
  // fails.
  fd = -1;
  if (::close(cfd) != 0) return cleanup(errnoError(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(errno)), kindOfErrno(errno));
    return cleanup(e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<std::string> readBounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", path));
  std::string out;
  // One byte beyond the limit tells a full file from an oversized one: with limit 10, a 10-byte
  // file passes, while an 11th byte yields TooLarge.
  size_t want = limit + 1;
  char buf[65536];
  while (out.size() < want) {
    size_t n = std::min(sizeof buf, want - out.size());
    ssize_t r = ::read(fd, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errnoError(e, "read", path));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (out.size() > limit) return fail(fmt::format("{} is larger than {} bytes", path, limit), ErrorKind::TooLarge);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  return readBounded(path, static_cast<size_t>(1) << 40);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path", ErrorKind::Invalid);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errnoError(ENOTDIR, "mkdir", path));
  }
  std::string parent = dirName(path);
  if (parent != path && !parent.empty()) {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the stat above. A trailing slash lands here
    // too: for "a/b/" the parent is "a/b", and creating that already makes "a/b/" exist.
    if (e == EEXIST && isDir(path)) return ok();
    return fail(errnoError(e, "mkdir", path));
  }
  return ok();
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cleanFilePath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." removes the segment before it. With nothing to remove, it is dropped under a root and
      // kept otherwise: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanFilePath(b);
  if (b.empty()) return cleanFilePath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanFilePath(s);
}

std::string pathJoin(std::string_view a, std::string_view b, std::string_view c) {
  return pathJoin(pathJoin(a, b), c);
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// A trailing slash ends the folder part: "/a/b/" gives "/a/b", whereas baseName strips it and
// gives "b".
std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return cleanFilePath(p.substr(0, k));
}

std::string absPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanFilePath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return cleanFilePath(p);
  return pathJoin(buf, p);
}

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    // pw_dir points into buf, so a copy is returned.
    return std::string(res->pw_dir);
  }
  return fail("$HOME is not defined");
}

Result<std::string> userConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) {
    if (x[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  auto h = homeDir();
  if (!h) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return pathJoin(*h, ".config");
}

// ".<name>.tmpXXXXXX": mkstemp's six characters are letters and digits.
static bool isInterruptedWriteName(std::string_view n) {
  constexpr std::string_view kMark = ".tmp";
  // The shortest match has 12 characters: a dot, one of the name, ".tmp" and six more, as in
  // ".a.tmpXy12Z9". This test also keeps the substr positions below in range.
  if (n.size() < 1 + 1 + kMark.size() + 6 || n[0] != '.') return false;
  std::string_view tail = n.substr(n.size() - 6);
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return n.substr(n.size() - 6 - kMark.size(), kMark.size()) == kMark;
}

// A write still in progress has a matching name too, so this must not run while writeFileAtomic is
// working in dir. A folder that cannot be opened gives 0.
int removeInterruptedWrites(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isInterruptedWriteName(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace ambrel
