// Going online: confirm or obtain the node ID, learn the public address,
// start the long-running service tasks, then run the publish supervisor,
// which starts and stops the online operation (the presence loop, and port
// mapping when enabled) as the published and displaced files say.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"
#include "service/offline.h"
#include "service/presence.h"
#include "service/visit_handler.h"

namespace ambrel {

struct OnlineParams {
  std::shared_ptr<Identity> id;
  ContextPtr ctx;  // the stop context
  Config cfg;
  Logger log;
  std::shared_ptr<VisitHandler> handler;  // the engine; null when it did not start

  // The folder the public folder serves right now (for the offline mirror).
  std::function<std::string()> publicDir;
  // One status line on standard output ("Node ID:        ...").
  std::function<void(const std::string&)> print;
  // The address became known: refresh the agent files, tell the settings page.
  std::function<void(const std::string&)> onAddress;
  // Long-running hooks, each run on a task of its own until the context ends;
  // empty ones are skipped: the release watcher, the desktop session's
  // background work, and port mapping (started by the online operation).
  std::function<void(const ContextPtr&)> updateWatcher;
  std::function<void(const ContextPtr&)> background;
  std::function<void(const ContextPtr&)> portMapping;

  // Timings (tests shorten them).
  std::chrono::milliseconds confirmTimeout{15000};
  std::chrono::milliseconds statusTimeout{5000};
  std::chrono::milliseconds superviseEvery{2000};
  PresenceOptions presence;
  OfflineMirrorOptions offline;
};

// The online task; returns when the stop context ends (or when registration is
// abandoned because it ended).
void runOnline(const OnlineParams& p);

// Every `every` (first at once) compares the published and displaced files
// with what runs, and starts or stops `online` on a child context. Returns
// when ctx ends, after stopping the operation.
void PublishSupervisor(const ContextPtr& ctx, const std::string& dataDir,
                       const std::function<void(const ContextPtr&)>& online, const Logger& log,
                       std::chrono::milliseconds every = std::chrono::milliseconds(2000));

}  // namespace ambrel
