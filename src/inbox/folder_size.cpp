#include "inbox/folder_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

namespace ambrel {

namespace {

// Calls fn(name, type) for each entry of the open folder fd but "." and
// ".." (the name is NUL-terminated; type is d_type, DT_UNKNOWN when the file
// system does not tell) until fn returns false. Read straight with
// getdents64 into buf: a folder stream would cost three more system calls a
// folder, which a walk of thousands of folders feels.
template <typename F>
void forEachEntry(int fd, std::vector<char>& buf, F fn) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!fn(name, e->d_type)) return;
    }
  }
}

struct Walk {
  size_t cap;
  int64_t total = 0;
  size_t entries = 1;  // the folder itself
  std::vector<char> buf = std::vector<char>(32768);

  // The walk below the open folder dfd, which it closes, a folder's own
  // entries before those of its sub-folders; false once the cap was passed.
  bool below(int dfd) {
    std::vector<std::string> subs;
    bool more = true;
    forEachEntry(dfd, buf, [&](std::string_view name, unsigned char type) {
      if (++entries > cap) {
        more = false;
        return false;
      }
      if (type == DT_DIR) {
        subs.emplace_back(name);
      } else if (type == DT_REG || type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        if (S_ISREG(st.st_mode)) total += static_cast<int64_t>(st.st_size);
        if (S_ISDIR(st.st_mode)) subs.emplace_back(name);
      }
      return true;
    });
    for (const auto& sub : subs) {
      if (!more) break;
      int fd = ::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) more = below(fd);
    }
    ::close(dfd);
    return more;
  }
};

}  // namespace

int64_t measureFolderSize(const std::string& dir, size_t cap) {
  Walk w{cap};
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) w.below(dfd);
  return w.total;
}

FolderSize::FolderSize(size_t cap, std::chrono::milliseconds minAge, std::function<Clock::time_point()> now)
    : cap_(cap), minAge_(minAge), now_(std::move(now)) {}

FolderSize::~FolderSize() {
  if (walker_.joinable()) walker_.join();
}

int64_t FolderSize::Of(const std::string& dir) {
  std::unique_lock lock(mu_);
  if (dir != dir_) {
    // A folder without a figure: the caller waits for this one walk.
    lock.unlock();
    auto started = now_();
    int64_t bytes = measureFolderSize(dir, cap_);
    lock.lock();
    // A background walk of the folder before is dropped when it ends.
    dir_ = dir;
    bytes_ = bytes;
    at_ = started;
    return bytes;
  }
  if (!walking_ && now_() - at_ >= minAge_) {
    walking_ = true;
    if (walker_.joinable()) walker_.join();  // ended: walking_ was false
    try {
      walker_ = std::thread([this, dir] { refresh(dir); });
    } catch (const std::system_error&) {
      walking_ = false;  // no thread to spare: the figure stays as it is for now
    }
  }
  return bytes_;
}

bool FolderSize::walking() {
  std::lock_guard lock(mu_);
  return walking_;
}

void FolderSize::refresh(std::string dir) {
  auto started = now_();
  int64_t bytes = measureFolderSize(dir, cap_);
  std::lock_guard lock(mu_);
  if (dir == dir_) {
    bytes_ = bytes;
    at_ = started;
  }
  walking_ = false;
}

}  // namespace ambrel
