#include "desktop/desktop_shell.h"

#include <thread>

#include "desktop/keep_awake.h"

namespace ambrel {

DesktopShell::DesktopShell(System& system, std::string dataDir, bool page, bool tray, Logger log,
                           std::string modulePath)
    : system_(system), dataDir_(std::move(dataDir)), tray_(tray), log_(std::move(log)) {
  if (!page) return;
  auto loaded = loadDesktopGui(log_, dataDir_, modulePath);
  if (!loaded) {
    log_.info(tray_ ? "no tray or settings window" : "no settings window", {{"reason", loaded.error()}});
    return;
  }
  gui_ = std::shared_ptr<LoadedGui>(std::move(*loaded));
  // Where the desktop has no portal, the toolkit's own folder dialog.
  std::weak_ptr<LoadedGui> weak = gui_;
  system_.setFolderDialogFallback([weak](const std::string& start) -> Result<std::string> {
    auto gui = weak.lock();
    if (!gui) return fail(unavailable("the folder chooser"));
    return gui->gui().pickFolder(start);
  });
}

DesktopShell::~DesktopShell() {
  if (gui_) system_.setFolderDialogFallback({});
}

void DesktopShell::runKeepAwake(const ContextPtr& ctx) { RunKeepAwake(ctx, dataDir_, system_, log_); }

void DesktopShell::showSettings(const SettingsPage& page) {
  // The first opening blocks until its window closes: a task of its own.
  std::thread([gui = gui_, &system = system_, page, log = log_] {
    if (auto st = OpenSettings(gui.get(), system, page, log); !st)
      log.info("could not show the settings page", {{"error", st.error()}});
  }).detach();
}

void DesktopShell::runTray(const ContextPtr& ctx, const TrayRequest& request) {
  // Quit calls request.stop itself; the end of the run needs no stop.
  if (!tray_) return;
  RunTray(gui_.get(), ctx, request, log_);
}

}  // namespace ambrel
