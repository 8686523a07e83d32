#include "app/settings_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ambrel {

Status holdSettingsFolder(const std::string& dataDir) {
  int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", dataDir));
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "lock", dataDir));
  }
  return ok();  // fd kept open on purpose: the lock lasts as long as the process
}

bool settingsFolderInUse(const std::string& dataDir) {
  int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool inUse = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return inUse;
}

}  // namespace ambrel
