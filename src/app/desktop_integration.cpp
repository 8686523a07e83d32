// What the desktop build adds to the command table and the hooks while the
// program initialises.
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "config/build_info.h"
#include "config/state.h"

namespace ambrel {

Command desktopRow(std::string name, std::string usage);

namespace {

// getenv gives null for an unset variable; that becomes "", so unset and empty look the same to
// the callers.
std::string envOf(const char* key) {
  const char* v = std::getenv(ConfigEnv(key).c_str());
  return v ? v : "";
}

}  // namespace

void installDesktopIntegration(std::vector<Command>& table) {
  insertCommandAfter(table, "folder",
                     desktopRow("keepawake", "keepawake on|off keep the system from sleeping while published"));
  // This row is placed relative to keepawake, so the keepawake row has to be inserted first.
  insertCommandAfter(table, "keepawake",
                     desktopRow("autostart", "autostart on|off start Ambrel Node when you log in (desktop systems)"));
  insertCommandAfter(table, "example",
                     desktopRow("ui", "ui               open the settings page in the browser (node must be running)"));
  insertCommandAfter(table, "version", desktopRow("window", ""));

  aboutLines() = {
      "Ambrel Node publishes a folder on this computer as a website.",
      "Downloads: https://ambrel.net/download",
      "This build is made on the open-source core of Ambrel Node, published at https://github.com/ambrel/ambrelnode",
      "Updates: `ambrelnode status` says when a newer release exists.",
  };
  usageSuffix() = " \u2014 double-clicking the file works";
  edition() = "";

  // The environment value is handed over as each flag's default, which is how a flag on the
  // command line wins over the variable.
  flagHooks().push_back([](FlagSet& fs, Config& cfg) {
    fs.stringVar(&cfg.UIAddr, "ui-addr", envOf("ui-addr"), "settings page address (loopback only)");
    // Only the exact text "false" turns the tray off by default; an unset variable or another
    // value leaves it on.
    fs.boolVar(&cfg.Tray, "tray", envOf("tray") != "false",
               "show the tray or menu-bar icon (Windows, macOS, desktop Linux)");
  });
  knownConfigKeys().push_back("ui-addr");
  knownConfigKeys().push_back("tray");
  auto& help = flagHelpLines();
  std::string uiLine =
      "--ui-addr       settings page listener  (AMBRELNODE_UI_ADDR, default 127.0.0.1:7466; \"off\" disables)";
  bool placed = false;
  // Puts the settings page flag right behind the preview flag it belongs with. The insert
  // invalidates the iterator, so the loop must break at once.
  for (auto it = help.begin(); it != help.end(); ++it) {
    if (it->rfind("--preview-addr", 0) == 0) {
      help.insert(it + 1, uiLine);
      placed = true;
      break;
    }
  }
  // Without a preview line to follow, the text still appears, at the end of the list.
  if (!placed) help.push_back(uiLine);
  help.push_back("--tray          show the tray icon       (AMBRELNODE_TRAY, default true; Windows, macOS, desktop Linux)");

  runHooks().push_back([](const Config& cfg) {
    std::string base = cfg.Server;
    // Drops one trailing slash so the join has no double one: both "S" and "S/" give "S/chat.js".
    if (!base.empty() && base.back() == '/') base.pop_back();
    setChatScriptAddress(base + "/chat.js");
  });

  statusHooks().push_back([](const Config& cfg, std::FILE* out) {
    std::fputs(LoadKeepAwake(cfg.DataDir) ? "Keep awake:     on (while published)\n" : "Keep awake:     off\n", out);
    bool autostart = false;
    // Start at login is reported as on only when a check is installed, succeeds and answers true;
    // the other cases all print off.
    if (auto& check = autostartEnabled()) {
      auto r = check();
      autostart = r && *r;
    }
    std::fputs(autostart ? "Start at login: on\n" : "Start at login: off\n", out);
  });
}

}  // namespace ambrel
