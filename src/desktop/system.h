// The operating system's facilities on the owner's desktop: keeping the
// computer awake, starting at login, the folder chooser, opening folders,
// files and the browser, and the trash. One implementation per platform
// (linux/), chosen at build time, and a headless one whose every call fails
// with "not available on this system". Callers hold a System& passed down
// from main; nothing here is global.
#pragma once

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

  // Each starts a program and does not wait for it.
  virtual Status openFolder(const std::string& path) = 0;
  virtual Status openFile(const std::string& path) = 0;
  virtual Status openBrowser(const std::string& url) = 0;

  // Moves a file or folder to the trash. Where the folder's volume has none
  // the error has kind ErrorKind::NoTrash and wraps
  // "no trash available for this folder".
  virtual Status moveToTrash(const std::string& path) = 0;
};

// Every call fails with "<what> is not available on this system"
// (ErrorKind::Unavailable): servers and sessions without a desktop.
std::shared_ptr<System> newHeadlessSystem();

// The facilities of this platform and session, chosen at build time; the
// headless one where the session has none.
std::shared_ptr<System> newSystem();

}  // namespace ambrel
