// Export: walk the settings folder, then the public folder, and write each
// folder and regular file into a gzip-compressed ustar stream (PAX headers
// only where a name or value needs one). Links are neither followed nor kept.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "archive/node_archive.h"
#include "base/files.h"

namespace ambrel::archive {

namespace {

constexpr size_t kBlock = 64 * 1024;

// Carries the caller's writer into libarchive's callback and the writer's own Error back out,
// which libarchive would reduce to a message. The writer is borrowed, not owned.
struct Output {
  const Writer* out = nullptr;
  bool failed = false;
  Error err;
};

// libarchive calls this from C code, so no exception may leave it; a throwing writer becomes an
// ordinary write error. Returning n reports the whole piece as taken, because a Writer either
// takes all of it or fails.
la_ssize_t writeOutput(struct ::archive* a, void* p, const void* buf, size_t n) noexcept {
  auto* o = static_cast<Output*>(p);
  try {
    auto st = (*o->out)(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      o->failed = true;
      o->err = st.error();
      archive_set_error(a, EIO, "%s", st.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  } catch (...) {
    o->failed = true;
    o->err = Error("write failed");
    archive_set_error(a, EIO, "write failed");
    return -1;
  }
}

class Exporter {
 public:
  Exporter(struct ::archive* a, Output& o, const ExportOptions& opts) : a_(a), out_(o), opts_(opts) {
    entry_ = archive_entry_new2(a);
  }
  ~Exporter() { archive_entry_free(entry_); }

  // The root gets no entry of its own: a file a in it becomes data/a when the prefix is data/.
  Status tree(const std::string& root, std::string_view prefix) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError(errno, "open", root));
    auto st = folder(fd, root, std::string(prefix));
    ::close(fd);
    return st;
  }

 private:
  Error archiveError() {
    if (out_.failed) return out_.err;
    const char* m = archive_error_string(a_);
    return Error(fmt::format("write archive: {}", m ? m : "unknown error"));
  }

  // Every field is set afresh because the entry object is reused. Owner and group are always 0, so
  // the archive doesn't carry this computer's account numbers.
  Status header(const std::string& name, mode_t type, mode_t perm, int64_t size, time_t mtime) {
    archive_entry_clear(entry_);
    archive_entry_copy_pathname(entry_, name.c_str());
    archive_entry_set_filetype(entry_, type);
    archive_entry_set_perm(entry_, perm);
    archive_entry_set_size(entry_, size);
    archive_entry_set_uid(entry_, 0);
    archive_entry_set_gid(entry_, 0);
    archive_entry_set_mtime(entry_, mtime, 0);
    // libarchive's codes fall further below zero with severity, so a warning passes and only worse
    // results fail.
    if (archive_write_header(a_, entry_) < ARCHIVE_WARN) return fail(archiveError());
    return ok();
  }

  // The sorted names of an open folder.
  static Result<std::vector<std::string>> names(int dirfd, const std::string& path) {
    // closedir also closes the descriptor it was given, while the caller still needs dirfd, so the
    // listing works on a duplicate. The duplicate shares its read position with dirfd, hence the
    // rewind.
    int fd = ::dup(dirfd);
    if (fd < 0) return fail(errnoError(errno, "open", path));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return fail(errnoError(e, "open", path));
    }
    ::rewinddir(d);
    std::vector<std::string> out;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
      errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail(errnoError(e, "readdirent", path));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Recurses depth-first, with one descriptor open per level. Children are reached through dirfd;
  // path serves messages only, and prefix is the name inside the archive: below data/, folder a
  // gives data/a/ and its file b gives data/a/b.
  Status folder(int dirfd, const std::string& path, const std::string& prefix) {
    auto list = names(dirfd, path);
    if (!list) return fail(list.error());
    for (const auto& n : *list) {
      std::string childPath = path + "/" + n;
      struct stat st {};
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing (a running node's temporary file): nothing to keep.
        if (errno == ENOENT) continue;
        return fail(errnoError(errno, "lstat", childPath));
      }
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if a link has taken the folder's place since fstatat.
        int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ENOENT) continue;
          return fail(errnoError(errno, "open", childPath));
        }
        std::string name = prefix + n + "/";
        auto s = header(name, AE_IFDIR, 0755, 0, 0);
        if (s) s = folder(fd, childPath, name);
        ::close(fd);
        if (!s) return s;
      } else if (S_ISREG(st.st_mode)) {
        // An inode number is unique only within its device, so both must match.
        if (opts_.skipIno != 0 && st.st_dev == opts_.skipDev && st.st_ino == opts_.skipIno) continue;
        if (auto s = file(dirfd, n, childPath, prefix + n); !s) return s;
      }
    }
    return ok();
  }

  Status file(int dirfd, const std::string& n, const std::string& path, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the fstat below
    // then skips it.
    int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return ok();
      return fail(errnoError(errno, "open", path));
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errnoError(errno, "stat", path));
    if (!S_ISREG(st.st_mode)) return ok();  // replaced since the listing
    // The size comes from the open descriptor, not the listing, because the header can't be
    // changed once written.
    if (auto s = header(name, AE_IFREG, 0600, st.st_size, st.st_mtim.tv_sec); !s) return s;
    // Exactly the size the header gave: a file growing meanwhile (the request
    // log of a running node) is cut there; one that shrank fails the export.
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t r = ::read(fd, buf_.data(), static_cast<size_t>(std::min<int64_t>(left, buf_.size())));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "read", path));
      }
      if (r == 0) return fail(fmt::format("read {}: the file shrank while it was being exported", path));
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(r)) < 0) return fail(archiveError());
      left -= r;
    }
    if (archive_write_finish_entry(a_) < ARCHIVE_WARN) return fail(archiveError());
    return ok();
  }

  struct ::archive* a_;
  Output& out_;
  const ExportOptions& opts_;
  struct ::archive_entry* entry_ = nullptr;
  std::vector<char> buf_ = std::vector<char>(kBlock);
};

struct WriteCloser {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};

}  // namespace

Status Export(const Writer& out, const std::string& dataDir, const std::string& publicDir, const ExportOptions& opts) {
  // Declared before the archive so that it is destroyed after it: on an early return, freeing the
  // archive may still call writeOutput.
  Output o;
  o.out = &out;
  std::unique_ptr<struct ::archive, WriteCloser> a(archive_write_new());
  if (!a) return fail("out of memory");
  // ustar, with PAX extended headers only for what ustar cannot hold.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK || archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
    return fail(fmt::format("write archive: {}", archive_error_string(a.get())));
  if (archive_write_open2(a.get(), &o, nullptr, writeOutput, nullptr, nullptr) != ARCHIVE_OK)
    return fail(o.failed ? o.err : Error(fmt::format("write archive: {}", archive_error_string(a.get()))));
  {
    Exporter ex(a.get(), o, opts);
    if (auto st = ex.tree(dataDir, kDataPrefix); !st) return st;
    if (auto st = ex.tree(publicDir, kPublicPrefix); !st) return st;
  }
  // Closing writes the end of the tar and gzip streams. It is done here rather than left to the
  // deleter, which would drop an error.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail(o.failed ? o.err : Error(fmt::format("write archive: {}", archive_error_string(a.get()))));
  return ok();
}

Status Export(int fd, const std::string& dataDir, const std::string& publicDir) {
  ExportOptions opts;
  struct stat st {};
  // Only a regular file can turn up in the walk; for a pipe, skipIno stays 0 and nothing is left
  // out.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    opts.skipDev = st.st_dev;
    opts.skipIno = st.st_ino;
  }
  // write may take only part of the bytes: of 10, 4 taken leaves 6 for the next round.
  Writer w = [fd](std::string_view b) -> Status {
    while (!b.empty()) {
      ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "write", ""));
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  };
  return Export(w, dataDir, publicDir, opts);
}

}  // namespace ambrel::archive
