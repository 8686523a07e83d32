// The run command: the node itself. It prepares the settings and public
// folders, loads the identity, starts the local preview and the WebRTC
// engine, prints the banner, goes online in the background and waits for a
// stop request, then closes what it opened in reverse order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/commands.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"

namespace ambrel {

class Folder;
class WebRTC;
class UpdateWatcher;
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
};

// The desktop session of one run (tray, settings page, window).
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // Background work that needs the stop context (used by the online task).
  virtual void background(const ContextPtr& ctx) = 0;
  // Prints the session's own banner lines; must not block.
  virtual void banner() = 0;
  // Runs the foreground loop, if any; calls stop when the owner quits.
  virtual void foreground(const ContextPtr& ctx, const std::function<void()>& stop) = 0;
  // The node's public address became known or changed.
  virtual void setAddress(const std::string& address) = 0;
};

// What the online task gets from the run command.
struct OnlineEnv {
  std::shared_ptr<Identity> id;
  ContextPtr ctx;  // the stop context
  Config cfg;
  Logger log;
  std::shared_ptr<UpdateWatcher> updates;
  std::shared_ptr<DesktopSession> session;  // may be null
  std::shared_ptr<Folder> folder;
  std::shared_ptr<WebRTC> rtc;  // the engine, also the visit handler; may be null
};

// Starts the online task (registration, presence, publish supervisor) in the
// background; set by the service client module. It gives a function that
// waits up to the given time for the task to wind down after the stop
// context ended (true when it did), so the presence connection's normal
// closure can go out before the process ends. Empty: the node stays local.
using WindDown = std::function<bool(Clock::duration)>;
std::function<WindDown(OnlineEnv)>& onlineTask();

// Starts the WebRTC engine; set by the visits module. Empty: no engine.
struct EngineStart {
  std::shared_ptr<WebRTC> engine;
  int port = 0;
};
std::function<Result<EngineStart>(const RunEnv& env, int rememberedPort)>& startEngine();
// Reads the engine's options that come from the environment rather than the
// configuration (tests' shortened timings), before anything starts; set by
// the visits module. A failure stops the run; null means the defaults.
std::function<Result<std::shared_ptr<const WebRTCOptions>>(const Logger& log)>& engineOptions();
// Closes the engine (its UDP socket; visits end).
std::function<void(const std::shared_ptr<WebRTC>&)>& closeEngine();

Status runCommand(const Args& args);

}  // namespace ambrel
