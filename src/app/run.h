// The run command: the node itself. It prepares the settings and public
// folders, loads the identity, starts the local preview and the WebRTC
// engine, makes the desktop session, prints the banner, goes online in the
// background and waits for a stop request, then closes what it opened in
// reverse order.
#pragma once

#include <memory>

#include "app/commands.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "desktop/desktop_session.h"
#include "identity/identity.h"

namespace ambrel {

// What the online task gets from the run command.
struct OnlineEnv {
  std::shared_ptr<Identity> id;
  ContextPtr ctx;  // the stop context
  Config cfg;
  Logger log;
  std::shared_ptr<UpdateWatcher> updates;
  std::shared_ptr<DesktopSession> session;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<WebRTC> rtc;  // the engine, also the visit handler; may be null
};

}  // namespace ambrel
