/*
 * Writes files and folders below one root by way of directory descriptors, refusing a symbolic
 * link where a folder is needed. A file passes through create, File::write and finish, which
 * closes and queues it; flush then syncs the data and renames the queue into place. The
 * descriptors of the last path stay open for the next entry, while each queued file holds its own
 * descriptor of its folder. Destroying the object discards what is still queued, so the last
 * finish must be urgent or be followed by flush.
 */
#include "archive/target_folder.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace ambrel::archive {

namespace {

// Files queued for their rename before the queue is brought to disk at once.
constexpr size_t kQueueFiles = 256;
// Comes to 67108864 bytes. finish tests both limits after adding a file, so the last one may carry
// the queue past this size. The file count also bounds open descriptors, since each queued file
// holds one.
constexpr size_t kQueueBytes = size_t{64} << 20;

// Empty components vanish: "a//b/" gives "a" and "b", and "" gives nothing. The parts are views
// into rel, which must outlive them.
std::vector<std::string_view> splitRel(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

Error linkError(std::string_view entry, const std::string& path) {
  return Error(fmt::format("archive entry {} leads through the symbolic link {}; a restore writes nothing through links",
                           quote(entry), path),
               ErrorKind::Refused);
}

constexpr std::string_view kTempMark = ".restore-";
constexpr size_t kTempHex = 12;  // six random bytes

std::string tempName(std::string_view name) {
  unsigned char rnd[6];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    // Without random bytes, the process id and a counter make the name, and the counter changes it
    // on each retry. Uniqueness does not rest on this, because create refuses to open an existing
    // file.
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    std::memcpy(rnd, &v, 4);
    rnd[4] = rnd[5] = 0;
  }
  std::string suffix = std::string(kTempMark) + hexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
  // Stay within the 255 bytes a name may have.
  size_t room = 255 - 1 - suffix.size();
  // The suffix takes 9 + 12 = 21 characters, which leaves 233 for the name: 1 + 233 + 21 = 255.
  return "." + std::string(name.substr(0, room)) + suffix;
}

// A name tempName() makes: "." + name + ".restore-" + 12 hex digits.
bool isTempName(std::string_view name) {
  // The shortest match has 1 + 9 + 12 = 22 characters. Testing the length first keeps the
  // subtractions below from wrapping around.
  if (name.size() < 1 + kTempMark.size() + kTempHex || name[0] != '.') return false;
  std::string_view tail = name.substr(name.size() - kTempHex);
  if (name.substr(name.size() - kTempHex - kTempMark.size(), kTempMark.size()) != kTempMark) return false;
  return std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Goes by the name pattern alone and cannot tell a leftover from a file now being written or
// queued, so it has to run before the first create. Folders and entries that cannot be read are
// skipped; only failing to duplicate the root descriptor is an error.
Result<int> TargetFolder::removeLeftovers() {
  int removed = 0;
  // Folders still to read, each an open descriptor; links are never followed.
  std::vector<int> todo;
  // closedir closes the descriptor given to fdopendir, so the walk uses a duplicate and rootfd_
  // stays open.
  int first = ::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return fail(errnoError(errno, "open", root_));
  todo.push_back(first);
  while (!todo.empty()) {
    int fd = todo.back();
    todo.pop_back();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW still matters after the check above, as the entry could be replaced by a link
        // in between.
        int sub = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) todo.push_back(sub);
      } else if (S_ISREG(st.st_mode) && isTempName(name) && ::unlinkat(::dirfd(dir), d->d_name, 0) == 0) {
        ++removed;
      }
    }
    ::closedir(dir);
  }
  return removed;
}

Result<TargetFolder> TargetFolder::open(const std::string& root, bool durable) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", root));
  return TargetFolder(root, fd, durable);
}

// The source is left with rootfd_ at -1 and empty lists, so its destructor closes nothing that now
// belongs to the new object.
TargetFolder::TargetFolder(TargetFolder&& o) noexcept
    : root_(std::move(o.root_)),
      rootfd_(std::exchange(o.rootfd_, -1)),
      durable_(o.durable_),
      opened_(std::move(o.opened_)),
      queued_(std::move(o.queued_)),
      queuedBytes_(o.queuedBytes_) {
  o.opened_.clear();
  o.queued_.clear();
}

TargetFolder::~TargetFolder() {
  queued_.clear();  // never renamed: their temporary files are removed
  closeOpened(0);
  if (rootfd_ >= 0) ::close(rootfd_);
}

// Closes from the deepest folder up, leaving the first `keep` open. The list holds plain numbers,
// so dropping an entry without closing it would leak the descriptor.
void TargetFolder::closeOpened(size_t keep) {
  while (opened_.size() > keep) {
    ::close(opened_.back().second);
    opened_.pop_back();
  }
}

Result<int> TargetFolder::openChild(int parent, const std::string& name, const std::string& path,
                                    std::string_view entry) {
  // A missing folder takes two rounds: the first creates it, the second opens it with the same
  // no-link flags. EEXIST means something else made the name meanwhile, and the next round judges
  // that. The limit stops the loop if the folder keeps vanishing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int e = errno;
    if (e == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(errnoError(errno, "mkdir", path));
      continue;
    }
    // Either code can come from a link, and ENOTDIR also from an ordinary file, so the entry is
    // looked at again to choose the right message.
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(linkError(entry, path));
      return fail(errnoError(ENOTDIR, "mkdir", path));
    }
    return fail(errnoError(e, "open", path));
  }
  return fail(errnoError(ENOENT, "mkdir", path));
}

// Reuses the part of the path shared with the last call. With a, b, c open and a/b/d wanted, same
// is 2: c is closed and d is opened below b. The result still belongs to opened_ and may be closed
// by the next call, so callers must not close it or keep it.
Result<int> TargetFolder::folderFd(const std::vector<std::string_view>& parts, size_t n, std::string_view entry) {
  size_t same = 0;
  while (same < opened_.size() && same < n && opened_[same].first == parts[same]) ++same;
  // Deeper folders stay open here: asking for a while a/b is open returns a and keeps b.
  if (same == n) return n == 0 ? rootfd_ : opened_[n - 1].second;
  closeOpened(same);
  for (size_t i = same; i < n; ++i) {
    int parent = opened_.empty() ? rootfd_ : opened_.back().second;
    std::string path = root_;
    for (size_t k = 0; k <= i; ++k) path += "/" + std::string(parts[k]);
    std::string name(parts[i]);
    auto fd = openChild(parent, name, path, entry);
    // The folders opened before the failure remain listed, and are still a true path for the next
    // call.
    if (!fd) return fail(fd.error());
    opened_.emplace_back(std::move(name), *fd);
  }
  return opened_.back().second;
}

Status TargetFolder::makeFolder(std::string_view rel, std::string_view entry) {
  auto parts = splitRel(rel);
  auto fd = folderFd(parts, parts.size(), entry);
  if (!fd) return fail(fd.error());
  return ok();
}

TargetFolder::File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      dirfd_(std::exchange(o.dirfd_, -1)),
      tmp_(std::move(o.tmp_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      bytes_(o.bytes_) {}

TargetFolder::File& TargetFolder::File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The destructor removes the temporary file this object held, if it was not yet renamed. The
    // move constructor is noexcept, so the object cannot be left destroyed.
    this->~File();
    new (this) File(std::move(o));
  }
  return *this;
}

TargetFolder::File::~File() {
  if (fd_ >= 0) ::close(fd_);
  if (dirfd_ >= 0) {
    // A non-empty tmp_ marks a file not yet renamed; flush clears it after the rename.
    if (!tmp_.empty()) ::unlinkat(dirfd_, tmp_.c_str(), 0);
    ::close(dirfd_);
  }
}

Status TargetFolder::File::write(const char* data, size_t n) {
  // The system may take fewer bytes than asked: if 6 of 10 are taken, the next round offers the
  // other 4.
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write", path_));
    }
    data += w;
    n -= static_cast<size_t>(w);
    bytes_ += static_cast<size_t>(w);
  }
  return ok();
}

Result<TargetFolder::File> TargetFolder::create(std::string_view rel, std::string_view entry, mode_t mode) {
  auto parts = splitRel(rel);
  if (parts.empty()) return fail(Error("empty file name", ErrorKind::Invalid));
  auto dir = folderFd(parts, parts.size() - 1, entry);
  if (!dir) return fail(dir.error());
  File f;
  f.name_ = std::string(parts.back());
  f.path_ = root_ + "/" + std::string(rel);
  // The file needs its folder until the rename, but folderFd may close its own descriptor as soon
  // as an entry lies elsewhere.
  f.dirfd_ = ::fcntl(*dir, F_DUPFD_CLOEXEC, 0);
  if (f.dirfd_ < 0) return fail(errnoError(errno, "open", dirName(f.path_)));
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string tmp = tempName(f.name_);
    // O_EXCL makes a taken name fail, and the loop then tries another. The file starts as 0600 and
    // gets its real mode from fchmod, which the umask does not affect.
    int fd = ::openat(f.dirfd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd_ = fd;
      // Set only once the file exists, so the destructor cannot remove a file that this call did
      // not create.
      f.tmp_ = std::move(tmp);
      break;
    }
    if (errno != EEXIST) return fail(errnoError(errno, "open", f.path_));
  }
  if (f.fd_ < 0) return fail(errnoError(EEXIST, "open", f.path_));
  if (::fchmod(f.fd_, mode) != 0) return fail(errnoError(errno, "chmod", f.path_));
  return f;
}

Status TargetFolder::finish(File f, bool urgent) {
  // Taken out of f first, so the destructor does not close the same number again. If close fails,
  // f goes out of scope and its temporary file with it.
  int fd = std::exchange(f.fd_, -1);
  if (::close(fd) != 0) return fail(errnoError(errno, "close", f.path_));
  queuedBytes_ += f.bytes_;
  queued_.push_back(std::move(f));
  if (urgent || queued_.size() >= kQueueFiles || queuedBytes_ >= kQueueBytes) return flush();
  return ok();
}

Status TargetFolder::flush() {
  if (queued_.empty()) return ok();
  // One sync of the file system brings the whole queue to disk, far cheaper
  // than a sync per file; a rename then never exposes data not yet written.
  std::vector<dev_t> synced;
  for (const auto& f : queued_) {
    if (!durable_) break;
    struct stat st {};
    // Files on a file system already synced need no second call: 200 files on one device cost one
    // syncfs.
    if (::fstat(f.dirfd_, &st) == 0 && std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    if (::syncfs(f.dirfd_) != 0) {
      // Saved because clearing the queue unlinks and closes files, which can change errno.
      int e = errno;
      queued_.clear();
      queuedBytes_ = 0;
      return fail(errnoError(e, "sync", root_));
    }
    synced.push_back(st.st_dev);
  }
  Status result = ok();
  // Renames run in queue order, so of two files with the same target the later one stays. The
  // first failure stops the loop, but renames already made are kept.
  for (auto& f : queued_) {
    if (!result) break;
    if (::renameat(f.dirfd_, f.tmp_.c_str(), f.dirfd_, f.name_.c_str()) != 0)
      result = fail(Error(fmt::format("rename {}: {}", f.path_, errnoText(errno)), kindOfErrno(errno)));
    else
      f.tmp_.clear();
  }
  queued_.clear();  // what was not renamed is removed
  queuedBytes_ = 0;
  return result;
}

}  // namespace ambrel::archive

namespace ambrel::archive {

// Does not touch the queue: files still waiting need flush first.
Status TargetFolder::syncRenames() {
  if (durable_ && ::syncfs(rootfd_) != 0) return fail(errnoError(errno, "sync", root_));
  return ok();
}

}  // namespace ambrel::archive
