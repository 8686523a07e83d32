// Registration with the service: one signed request that proves possession of
// the node's key and returns its node ID (idempotent: the same key gets the
// same ID), the retrying loop around it, the daily confirmation, and the
// status query.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"
#include "protocol/service_messages.h"
#include "service/backoff.h"

namespace ambrel {

// One registration request; no side effects.
Result<std::string> RequestID(const ContextPtr& ctx, const std::string& server, const Identity& id);

// Requests an ID, stores it in the identity and saves identity.json.
Result<std::string> Register(const ContextPtr& ctx, const std::string& server, Identity& id);

// Register until it succeeds or ctx ends (then the context's error), waiting
// 1, 2, 4 ... 60 seconds (jittered) between attempts.
Result<std::string> RegisterLoop(const ContextPtr& ctx, const std::string& server, Identity& id,
                                 const Logger& log, const Pacing& pacing = {});

// Re-confirms the ID about once a day until ctx ends; only logs.
void ConfirmLoop(const ContextPtr& ctx, const std::string& server, const Identity& id, const Logger& log,
                 const Pacing& pacing = {});

// GET /v1/nodes/<id>. On a decoding error `partial` receives what was decoded.
Result<protocol::NodeStatus> GetStatus(const ContextPtr& ctx, const std::string& server,
                                       const std::string& nodeID, protocol::NodeStatus* partial = nullptr);

}  // namespace ambrel
