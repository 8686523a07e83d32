// What the commands need from the rest of the program: one object, built in
// main by productionDeps() and passed down to the commands. Tests build one
// from fakes. Every member is set; nothing here is global.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace ambrel {

class Identity;
class System;
class DesktopSession;
class WebRTC;
struct RunEnv;
struct OnlineEnv;
struct WebRTCOptions;

// A started WebRTC engine and how to close it.
struct EngineStart {
  std::shared_ptr<WebRTC> engine;
  int port = 0;
  std::function<void()> close;  // closes the UDP socket; visits end
};

// Waits up to the given time for the online task to wind down after the stop
// context ended; true when it did.
using WindDown = std::function<bool(Clock::duration)>;

// The release check as status uses it.
struct ReleaseCheck {
  bool updateAvailable = false;
  std::string latest;
  std::string url;
};

// The service's view of this node as status uses it.
struct ServerNodeStatus {
  bool online = false;
  SysTime lastSeen{};
  std::string address;  // may be empty
};

struct Deps {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The desktop's facilities (headless where there is no desktop).
  std::shared_ptr<System> system;

  // The run command's parts, in the order it uses them.
  // The engine's options from the environment (tests' shortened timings);
  // null means the defaults; an error stops the run.
  std::function<Result<std::shared_ptr<const WebRTCOptions>>(const Logger&)> engineOptions;
  std::function<Result<EngineStart>(const RunEnv&, int rememberedPort)> startEngine;
  std::function<std::shared_ptr<DesktopSession>(RunEnv&)> newSession;
  // Starts the online task in the background.
  std::function<WindDown(OnlineEnv)> startOnline;

  // A node with this configuration already running: its settings page URL
  // with a new one-time code.
  std::function<std::optional<std::string>(const Config&)> runningNode;
  // Asks that node to show its settings window.
  std::function<Status(const Config&)> askToShow;

  // status's questions to the service, under one time limit.
  std::function<Result<ReleaseCheck>(const ContextPtr&, const Config&)> releaseCheck;
  std::function<Result<ServerNodeStatus>(const ContextPtr&, const Config&, const Identity&)> serverStatus;
};

// The real parts.
Deps productionDeps();

}  // namespace ambrel
