// Start at login on Linux: an entry in the XDG autostart folder.
#include <cerrno>
#include <unistd.h>

#include "base/files.h"
#include "desktop/autostart.h"
#include "desktop/linux/linux_parts.h"

namespace ambrel::linux_desktop {

namespace {

Result<std::string> entryPath() {
  auto config = userConfigDir();
  if (!config) return fail(config.error().wrap("find the autostart folder"));
  return pathJoin(*config, "autostart", kAutostartFile);
}

}  // namespace

Result<bool> autostartEnabled() {
  auto path = entryPath();
  if (!path) return fail(path.error());
  if (::access(path->c_str(), F_OK) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(errnoError(errno, "check", *path));
}

Status setAutostart(bool on, const SystemOptions& options) {
  auto path = entryPath();
  if (!path) return fail(path.error());
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return fail(errnoError(errno, "remove", *path));
    return ok();
  }
  auto target = launchTarget(options.executable, options.tempDir);
  if (!target) return fail(target.error());
  auto entry = autostartEntry(*target);
  if (!entry) return fail(entry.error());
  // The autostart folder is shared with other programs: the usual modes.
  if (auto st = mkdirAll(dirName(*path), 0755); !st) return st;
  return writeFileAtomic(*path, *entry, 0644);
}

}  // namespace ambrel::linux_desktop
