// What a run of the node makes for protected sharing, in one place: the
// protected folders, the visitor sessions, the thumbnail cache, the service's
// sign-in keys and the visitor server, ready to be registered with the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "sharing/protected.h"
#include "sharing/sessions.h"
#include "sharing/thumbs.h"
#include "sharing/visitor_server.h"

namespace ambrel {

struct SharingSetup {
  std::string dataDir;
  std::string serviceURL;                  // the service's base URL; keys from <url>/auth/key
  std::function<std::string()> publicDir;  // the public folder now served
  std::function<std::string()> inboxDir;   // the Inbox folder in use; may be empty
  std::function<std::string()> nodeID;     // empty before registration
  Logger log;
};

struct Sharing {
  std::shared_ptr<Protected> folders;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Thumbs> thumbs;
  std::shared_ptr<VisitorServer> visitors;
};

// Never fails: damaged state files mean sharing is off or visitors sign in again.
Sharing openSharing(const SharingSetup& setup);

}  // namespace ambrel
