// What a run's desktop session asks of the desktop: keep-awake in the
// background, the tray in the foreground, and the settings window (or the
// browser) when the page is to be shown. Made once per run; the toolkit
// module is loaded when there is a settings page and a display: the window
// does not depend on the tray (--tray=false still shows the page in it).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "desktop/gui.h"
#include "desktop/system.h"

namespace ambrel {

class DesktopShell {
 public:
  // `page`: there is a settings page to show; without one the toolkit
  // stays unloaded. `tray`: the configuration's switch for the tray alone.
  // `modulePath` empty: the module beside the executable.
  DesktopShell(System& system, std::string dataDir, bool page, bool tray, Logger log, std::string modulePath = "");
  ~DesktopShell();

  System& system() { return system_; }
  // Whether the tray and the window module are loaded.
  bool hasGui() const { return gui_ != nullptr; }

  // Keep-awake until ctx ends (the session's background task).
  void runKeepAwake(const ContextPtr& ctx);

  // Opens the settings window, or the browser, on a task of its own; a
  // failure is logged at Info "could not show the settings page".
  void showSettings(const SettingsPage& page);

  // The tray until ctx ends or the owner quits; then calls request.stop.
  // Without a tray (switched off, or none on this desktop) it returns at
  // once and does not call stop.
  void runTray(const ContextPtr& ctx, const TrayRequest& request);

 private:
  System& system_;
  std::string dataDir_;
  bool tray_;
  Logger log_;
  std::shared_ptr<LoadedGui> gui_;
};

}  // namespace ambrel
