/*
 * Gets the node's ID from the service over HTTP and keeps checking it. RequestID performs the
 * signed exchange, Register adds storing the result, and RegisterLoop repeats Register until it
 * succeeds or ctx ends. ConfirmLoop repeats RequestID alone, so it reports a changed ID without
 * touching the stored one. GetStatus is a separate unsigned query by ID.
 */
#include "service/registration.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/signing.h"
#include "service/http_client.h"

namespace ambrel {

using namespace std::chrono_literals;

namespace {
constexpr size_t kReplyLimit = 4096;
}

// The body carries the public key and a signature over bytes built from that same key, which shows
// that the sender holds the private key.
Result<std::string> RequestID(const ContextPtr& ctx, const std::string& server, const Identity& id) {
  auto sig = id.Sign(protocol::RegisterSigningBytes(id.PublicKey));
  if (!sig) return fail(sig.error().wrap("sign registration"));
  protocol::RegisterRequest body{id.PublicKeyBase64(), base64Encode(*sig)};
  auto enc = body.Encode();
  if (!enc) return fail(enc.error());

  ClientRequest req;
  req.method = "POST";
  req.url = trimOneSlash(server) + "/v1/nodes";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*enc);
  req.maxBody = kReplyLimit;
  auto resp = HttpClient::shared().Do(ctx, req);
  if (!resp) return fail(resp.error());

  if (resp->status != 200) {
    return fail(fmt::format("registration rejected: {}: {}", resp->statusLine, trimSpace(resp->body)));
  }
  auto reply = protocol::DecodeRegisterResponse(resp->body, kReplyLimit);
  if (!reply) return fail(reply.error().wrap("parse registration reply"));
  // Checked before it is returned, because Register stores whatever ID comes back from here.
  if (!protocol::ValidNodeID(reply->id)) {
    return fail(fmt::format("registration reply carries an invalid ID {}", quote(reply->id)), ErrorKind::Invalid);
  }
  return reply->id;
}

Result<std::string> Register(const ContextPtr& ctx, const std::string& server, Identity& id) {
  auto got = RequestID(ctx, server, id);
  if (!got) return got;
  if (auto st = id.SetNodeID(*got); !st) return fail(st.error().wrap("store node ID"));
  return got;
}

Result<std::string> RegisterLoop(const ContextPtr& ctx, const std::string& server, Identity& id,
                                 const Logger& log, const Pacing& pacing) {
  Clock::duration delay = 1s;
  for (;;) {
    auto got = Register(ctx, server, id);
    if (got) return got;
    // Tested before logging, so that the end of ctx is returned as its error and not reported as a
    // failed attempt.
    if (ctx->done()) return fail(ctx->err());
    // retry_in is the base delay; the real wait is the jittered one computed below.
    log.warn("registration failed, will retry", {{"error", got.error()}, {"retry_in", delay}});
    if (!pacing.wait(ctx, pacing.jittered(delay))) return fail(ctx->err());
    delay = nextDelay(delay, 60s);
  }
}

void ConfirmLoop(const ContextPtr& ctx, const std::string& server, const Identity& id, const Logger& log,
                 const Pacing& pacing) {
  // Read once at the start, so a lasting mismatch is logged again after every successful request,
  // against the same old ID.
  const std::string remembered = id.NodeID;
  for (;;) {
    // The wait comes first, so a loop started right after registration does not ask the service
    // again at once.
    if (!pacing.wait(ctx, pacing.jittered(24h))) return;
    auto got = RequestID(ctx, server, id);
    if (!got) {
      if (ctx->done()) return;
      log.warn("could not confirm the node's ID with the service; will retry tomorrow", {{"error", got.error()}});
      continue;
    }
    if (*got != remembered) {
      log.warn("the service now knows this node by a different ID; restart the node to use it",
               {{"old", remembered}, {"new", *got}});
    }
  }
}

Result<protocol::NodeStatus> GetStatus(const ContextPtr& ctx, const std::string& server, const std::string& nodeID,
                                       protocol::NodeStatus* partial) {
  ClientRequest req;
  req.method = "GET";
  req.url = trimOneSlash(server) + "/v1/nodes/" + escapePathSegment(nodeID);
  req.maxBody = kReplyLimit;
  auto resp = HttpClient::shared().Do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(fmt::format("server replied {}", resp->statusLine));
  return protocol::DecodeNodeStatus(resp->body, kReplyLimit, partial);
}

}  // namespace ambrel
