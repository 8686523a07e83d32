// The tray and the settings window. They live in a module of their own
// (libambrelnode-desktop.so) that the executable loads at run time when a
// desktop session is there, so that a headless install needs no toolkit.
// Only header-only types cross the boundary.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/system.h"
#include "desktop/tray_status.h"
#include "desktop/window_state.h"

namespace ambrel {

// What the module may ask of the program that loaded it. Called on the
// module's toolkit thread.
struct GuiHost {
  // level: Level's value; attributes as key and value.
  std::function<void(int level, const std::string& msg, const std::vector<std::pair<std::string, std::string>>& attrs)>
      log;
  std::function<std::optional<WindowPlacement>()> loadPlacement;  // nothing: centred, default size
  std::function<void(const WindowPlacement&)> savePlacement;
  std::function<void()> pageShown;  // the page finished loading (optional)
};

struct TrayRequest {
  std::string url;
  std::function<TrayStatus()> status;  // called on a task beside the toolkit's
  std::function<void()> requestAbout;
  std::function<void()> requestInbox;
  std::function<void()> stop;
};

enum class TrayOutcome {
  NoTray,  // no session bus: nothing was shown
  Ended,   // the stop token was triggered
  Quit,    // the owner chose Quit (stop was called)
};

// The module's interface; every operation may be called from any thread.
class DesktopGui {
 public:
  virtual ~DesktopGui() = default;
  // Opens the settings window at url, or raises the open one and runs the
  // page's refresh(). The call that makes the window returns when it
  // closes; one that raises returns at once. Kind Unavailable when no
  // window can be made.
  virtual Status openWindow(const std::string& url) = 0;
  virtual bool windowOpen() const = 0;
  // Closes the window if one is open (its opener then returns).
  virtual void closeWindow() = 0;
  // Runs the tray until `stop` is requested or the owner chooses Quit. With
  // no tray host on the bus it logs that and waits (registering if one
  // appears later).
  virtual TrayOutcome runTray(std::stop_token stop, const TrayRequest& request) = 0;
  // The toolkit's folder dialog, modal to the settings window when open.
  virtual Result<std::string> pickFolder(const std::string& start) = 0;
};

// The module's one entry point: the interface, or null with *error set.
using GuiCreateFn = DesktopGui* (*)(const GuiHost* host, std::string* error);
inline constexpr const char* kGuiCreateSymbol = "ambrel_desktop_gui_create_v1";
inline constexpr const char* kGuiModuleName = "libambrelnode-desktop.so";

// The loaded module (kept loaded while the interface lives).
class LoadedGui {
 public:
  LoadedGui(void* handle, std::unique_ptr<GuiHost> host, DesktopGui* gui);
  ~LoadedGui();
  LoadedGui(const LoadedGui&) = delete;
  LoadedGui& operator=(const LoadedGui&) = delete;
  DesktopGui& gui() { return *gui_; }

 private:
  void* handle_;
  std::unique_ptr<GuiHost> host_;
  DesktopGui* gui_;
};

// A graphical session is there (DISPLAY or WAYLAND_DISPLAY is set).
bool hasDisplay();

// Loads the module when a display is there (DISPLAY or WAYLAND_DISPLAY),
// from `modulePath`, else beside the executable. Kind Unavailable with the
// reason when there is no display or no module. The window remembers its
// placement in dataDir (empty: it does not). pageShown, when given, is
// called each time the window's page has loaded.
Result<std::unique_ptr<LoadedGui>> loadDesktopGui(const Logger& log, const std::string& dataDir,
                                                  const std::string& modulePath = "",
                                                  std::function<void()> pageShown = {});

// The settings page as the desktop opens it. The window, inside this
// process, loads the address with the key; a browser would carry its address
// on its command line, where every local user can read it, so it gets one
// with a new one-time code instead.
struct SettingsPage {
  std::string windowURL;                    // "http://localhost:<port>/?key=<key>"
  std::function<std::string()> browserURL;  // "http://localhost:<port>/?code=<new code>"
};

// Opens the settings window, or without one the system browser, logging
// "no WebKitGTK window; opening the browser instead" with the reason.
// `gui` may be null.
Status OpenSettings(LoadedGui* gui, System& system, const SettingsPage& page, const Logger& log);

// Runs the tray with the run's context until it ends or the owner quits
// (then stop has been called). False when no tray could run at all.
bool RunTray(LoadedGui* gui, const ContextPtr& ctx, const TrayRequest& request, const Logger& log);

}  // namespace ambrel
