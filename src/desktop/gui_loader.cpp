/*
 * Finds the desktop module on disk, loads it with dlopen and wraps the interface it creates, then
 * shows the settings page or the tray through that interface. The callbacks the module gets are
 * stored in the same LoadedGui as the interface, since the module may call them as long as the
 * interface lives. OpenSettings and RunTray accept a null gui: the first falls back to the
 * browser, the second reports that no tray ran.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "desktop/gui.h"

namespace ambrel {

LoadedGui::LoadedGui(void* handle, std::unique_ptr<GuiHost> host, DesktopGui* gui)
    : handle_(handle), host_(std::move(host)), gui_(gui) {}

LoadedGui::~LoadedGui() {
  // Deleted here, while host_ is still alive: members are destroyed only after this body, so the
  // module can still use its callbacks during its own teardown.
  delete gui_;
  // The toolkit's libraries cannot be unloaded safely: the module stays.
  (void)handle_;
}

namespace {

// Beside the executable (a build tree), else the module folder of the
// installed layout next to the executable's folder, else the configured one.
std::string defaultModulePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives -1 and skips to the configured location.
  if (n > 0) {
    std::string exeDir = dirName(std::string(buf, static_cast<size_t>(n)));
    std::string beside = pathJoin(exeDir, kGuiModuleName);
    if (pathExists(beside)) return beside;
#ifdef AMBREL_MODULE_RELDIR
    std::string installed = pathJoin(exeDir, AMBREL_MODULE_RELDIR, kGuiModuleName);
    if (pathExists(installed)) return installed;
#endif
  }
#ifdef AMBREL_MODULE_DIR
  return pathJoin(AMBREL_MODULE_DIR, kGuiModuleName);
#else
  return kGuiModuleName;
#endif
}

}  // namespace

bool hasDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset.
    if (v && *v) return true;
  }
  return false;
}

Result<std::unique_ptr<LoadedGui>> loadDesktopGui(const Logger& log, const std::string& dataDir,
                                                  const std::string& modulePath,
                                                  std::function<void()> pageShown) {
  if (!hasDisplay()) return fail("no display", ErrorKind::Unavailable);
  std::string path = modulePath.empty() ? defaultModulePath() : modulePath;
  if (!pathExists(path)) return fail("the desktop module " + path + " is not installed", ErrorKind::Unavailable);
  // RTLD_NOW resolves the module's symbols here, so a missing one is reported as a load error
  // instead of ending the process at a later call. RTLD_LOCAL keeps its symbols from being used by
  // libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(std::string("could not load the desktop module: ") + (why ? why : "unknown error"),
                ErrorKind::Unavailable);
  }
  auto create = reinterpret_cast<GuiCreateFn>(::dlsym(handle, kGuiCreateSymbol));
  if (!create) return fail("the desktop module " + path + " does not fit this program", ErrorKind::Unavailable);

  auto host = std::make_unique<GuiHost>();
  host->log = [log](int level, const std::string& msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
    // The attributes go onto a copy, so they mark this one message and not the ones after it.
    Logger l = log;
    for (const auto& [k, v] : attrs) l = l.with({Attr(k, v)});
    l.log(static_cast<Level>(level), msg);
  };
  // With an empty dataDir both functions stay empty, and calling an empty std::function throws, so
  // the module has to test them first.
  if (!dataDir.empty()) {
    host->loadPlacement = [dataDir] { return loadWindowPlacement(dataDir); };
    host->savePlacement = [dataDir](const WindowPlacement& p) { (void)saveWindowPlacement(dataDir, p); };
  }
  host->pageShown = std::move(pageShown);
  std::string error;
  // The module gets a plain pointer. Moving the unique_ptr into LoadedGui below does not move the
  // GuiHost itself, so that pointer stays valid.
  DesktopGui* gui = create(host.get(), &error);
  if (!gui) return fail(error.empty() ? "the desktop module did not start" : error, ErrorKind::Unavailable);
  return std::make_unique<LoadedGui>(handle, std::move(host), gui);
}

Status OpenSettings(LoadedGui* gui, System& system, const SettingsPage& page, const Logger& log) {
  Error why("no desktop module", ErrorKind::Unavailable);
  if (gui) {
    auto st = gui->gui().openWindow(page.windowURL);
    if (st) return st;
    // Replaces the default reason, so the log line tells a window that failed from a module that
    // was not there.
    why = st.error();
  }
  log.info("no WebKitGTK window; opening the browser instead", {{"reason", why}});
  if (!page.browserURL) return fail("no address for a browser", ErrorKind::Unavailable);
  // browserURL is called only at this point, so no one-time code is made when the window could be
  // opened.
  return system.openBrowser(page.browserURL());
}

bool RunTray(LoadedGui* gui, const ContextPtr& ctx, const TrayRequest& request, const Logger& log) {
  if (!gui) {
    log.info("no tray on this desktop; running without one");
    return false;
  }
  // Ended and Quit both give true, because a tray did run.
  return gui->gui().runTray(ctx->token(), request) != TrayOutcome::NoTray;
}

}  // namespace ambrel
