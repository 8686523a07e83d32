// The presence connection: one WebSocket to the service while the site is
// published. It proves the node's identity by a challenge-response, carries
// the signalling between visitors and the node, and reconnects with a growing
// jittered delay after every loss, until the service reports that another
// copy of this node is connected elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"
#include "service/backoff.h"
#include "service/suspend_watch.h"
#include "service/visit_handler.h"

namespace ambrel {

// True from the first failed attempt or loss until the next successful
// handshake; false again when the loop ends.
bool PresenceFailing();

// "another copy of this node is already running; this one stays offline"
// (ErrorKind::AnotherCopy).
Error errAnotherCopy();

// The close code with which the service says another copy is connected.
inline constexpr int kCloseAnotherCopy = 4001;

struct PresenceOptions {
  std::chrono::milliseconds openTimeout{15000};       // the WebSocket opening handshake
  std::chrono::milliseconds handshakeTimeout{15000};  // challenge, auth and ok together
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds pongWait{60000};
  std::chrono::milliseconds sendTimeout{10000};
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffMax{60000};
  size_t readLimit = 16384;
  Pacing pacing;
  // How often a connection, and the wait between attempts, look whether the
  // computer slept; after a sleep the connection is checked at once with a
  // ping, and a wait between attempts ends early.
  std::chrono::milliseconds wakeCheck{2000};
  SuspendWatch::Source suspended;  // tests replace suspendedSinceBoot()
};

// Runs until ctx ends (the context's error) or the service reports another
// copy (errAnotherCopy()). handler may be null.
Status PresenceLoop(const ContextPtr& ctx, const std::string& server, const Identity& id, VisitHandler* handler,
                    const Logger& log, const PresenceOptions& opts = {});

// One connection, until it fails or ctx ends. A peer close with 4001 gives an
// error of kind AnotherCopy.
Status runPresenceConnection(const ContextPtr& ctx, const std::string& server, const Identity& id,
                             VisitHandler* handler, const Logger& log, const std::function<void()>& onConnected,
                             const PresenceOptions& opts = {});

// ws(s)://host/path/v1/node/connect?id=<node ID> from the server base URL.
Result<std::string> PresenceURL(const std::string& server, const std::string& nodeID);

}  // namespace ambrel
