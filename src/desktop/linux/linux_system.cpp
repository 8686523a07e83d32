// The Linux desktop's facilities behind System.
#include <mutex>

#include "desktop/linux/linux_parts.h"
#include "desktop/system.h"

namespace ambrel {

namespace {

// Forwards to the free functions; the folder picker alone adds logic, and options_ serves
// setAutostart() alone.
class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(SystemOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<Inhibitor>> inhibitSleep() override { return linux_desktop::inhibitSleep(); }
  Result<bool> autostartEnabled() override { return linux_desktop::autostartEnabled(); }
  Status setAutostart(bool on) override { return linux_desktop::setAutostart(on, options_); }

  Result<std::string> pickFolder(const std::string& start) override {
    auto chosen = linux_desktop::portalPickFolder(start);
    // Only an unavailable portal leads to the fallback. Any other failure is returned as it is, so
    // that no second dialog opens after the portal has answered.
    if (chosen || !chosen.error().is(ErrorKind::Unavailable)) return chosen;
    FolderDialog fallback;
    {
      // Copied under the lock but called outside it: a dialog can stay open for long, and
      // setFolderDialogFallback() must neither block meanwhile nor replace a function that is
      // running.
      std::lock_guard lock(mu_);
      fallback = fallback_;
    }
    // Without a fallback the caller sees the portal's own Unavailable error.
    if (!fallback) return chosen;
    return fallback(start);
  }
  void setFolderDialogFallback(FolderDialog dialog) override {
    std::lock_guard lock(mu_);
    fallback_ = std::move(dialog);
  }

  Status openFolder(const std::string& path) override { return linux_desktop::openFolder(path); }
  Status openFile(const std::string& path) override { return linux_desktop::openFile(path); }
  Status openBrowser(const std::string& url) override { return linux_desktop::openBrowser(url); }
  Status moveToTrash(const std::string& path) override { return linux_desktop::moveToTrash(path); }

 private:
  SystemOptions options_;
  std::mutex mu_;
  FolderDialog fallback_;
};

}  // namespace

std::shared_ptr<System> linux_desktop::newLinuxSystem(SystemOptions options) {
  return std::make_shared<LinuxSystem>(std::move(options));
}

}  // namespace ambrel
