// The operating system's facilities on the owner's desktop: keeping the
// computer awake, starting at login, the folder chooser, opening folders,
// files and the browser, and the trash. This module holds the interface and
// the headless implementation, whose every call fails with "... is not
// available on this system"; the desktop module holds one implementation per
// platform (src/desktop/linux) and chooses one at build time (newSystem).
// The settings page and the desktop both use the interface; neither knows
// the other through it. Callers hold a System& passed down from main;
// nothing here is global.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ambrel {

// A held keep-awake request; release() (or destruction) gives it back.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual void release() = 0;
};

// Shows a folder chooser of another kind (a toolkit dialog) where the
// system's own is missing; same contract as System::pickFolder.
using FolderDialog = std::function<Result<std::string>(const std::string& start)>;

// Every operation may be called from any thread.
class System {
 public:
  virtual ~System() = default;

  // Keeps the system from sleeping (idle and suspend) until released.
  virtual Result<std::unique_ptr<Inhibitor>> inhibitSleep() = 0;

  // Start at login.
  virtual Result<bool> autostartEnabled() = 0;
  virtual Status setAutostart(bool on) = 0;

  // The folder chooser, opened at `start` when it names a folder. Cancel
  // gives an error of kind ErrorKind::NoFolderChosen ("no folder chosen").
  // Blocks until the owner closes it.
  virtual Result<std::string> pickFolder(const std::string& start) = 0;
  // The chooser to use when the system's own is missing (set once the
  // desktop module is loaded; an empty function takes it away).
  virtual void setFolderDialogFallback(FolderDialog dialog) {}

  // Each starts a program and does not wait for it.
  virtual Status openFolder(const std::string& path) = 0;
  virtual Status openFile(const std::string& path) = 0;
  // Only http and https addresses are opened.
  virtual Status openBrowser(const std::string& url) = 0;

  // Moves a file or folder to the trash. Where the folder's volume has none
  // the error has kind ErrorKind::NoTrash and wraps
  // "no trash available for this folder".
  virtual Status moveToTrash(const std::string& path) = 0;
};

// Every call fails with "<what> is not available on this system"
// (ErrorKind::Unavailable), except that start at login reads as off and the
// trash error has kind NoTrash: servers and sessions without a desktop.
std::shared_ptr<System> newHeadlessSystem();

// The text of every headless refusal: "<what> is not available on this system".
Error unavailable(const std::string& what);

}  // namespace ambrel
