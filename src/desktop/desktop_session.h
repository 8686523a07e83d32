// The desktop session of one run: the object through which the run command
// shows the node to its owner, and the place where a run's local services are
// made and joined (settings page, Inbox, protected folders, sessions,
// thumbnails, the channel handlers of the engine, keep-awake, the tray).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"

namespace ambrel {

class Folder;
class WebRTC;
class UpdateWatcher;
class System;
class WithheldFolders;
struct WebRTCOptions;

// What the run command hands to the desktop session factory.
struct RunEnv {
  Config cfg;
  Logger log;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<Identity> id;
  bool created = false;
  std::shared_ptr<WebRTC> rtc;  // null when the engine could not start
  std::shared_ptr<UpdateWatcher> updates;
  // The engine's options from outside the configuration (test timings);
  // null: the defaults.
  std::shared_ptr<const WebRTCOptions> engineOptions;
  std::shared_ptr<System> system;  // never null (headless when there is no desktop)
  // The folders the engine keeps off the public site; the session gives it
  // the protected folders. Null: nothing to give.
  std::shared_ptr<WithheldFolders> withheld;
};

// The session as the run command uses it. Made once per run, after the
// engine is ready; called from the run command's thread except `background`,
// which runs on a task of its own.
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // Long-running background work (keep-awake); returns when ctx ends.
  virtual void background(const ContextPtr& ctx) = 0;
  // Prints the session's own banner lines and opens the settings window on a
  // task of its own; never blocks.
  virtual void banner() = 0;
  // Runs the tray, when there is one, until it ends or ctx ends; then calls
  // stop. Returns at once without a tray.
  virtual void foreground(const ContextPtr& ctx, const std::function<void()>& stop) = 0;
  // The node's public address became known or changed (any thread).
  virtual void setAddress(const std::string& address) = 0;
};

// Makes the session for a run: the settings page server (unless --ui-addr is
// "off") and the objects shared by the engine's channels and the settings
// page. Never fails: a part that cannot start is logged and left out.
std::shared_ptr<DesktopSession> newDesktop(RunEnv& env);

}  // namespace ambrel
