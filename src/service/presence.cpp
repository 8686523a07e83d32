#include "service/presence.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/service_messages.h"
#include "protocol/signing.h"
#include "service/http_client.h"
#include "net/url.h"
#include "service/websocket.h"

namespace ambrel {

namespace {

std::atomic<bool> gPresenceFailing{false};

bool isVisitID(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The challenge-response: read "challenge", send "auth", read "ok".
Status answerChallenge(WebSocket& ws, const Identity& id) {
  auto first = ws.read();
  if (!first) return fail(first.error().wrap("read challenge"));
  auto msg = protocol::DecodePresenceMessage(first->data);
  if (!msg || msg->type != "challenge") return fail("expected a challenge", ErrorKind::Invalid);
  auto challenge = base64Decode(msg->challenge);
  if (!challenge || challenge->size() != 32) return fail("malformed challenge", ErrorKind::Invalid);

  auto sig = id.Sign(protocol::PresenceSigningBytes(*challenge, id.NodeID));
  if (!sig) return fail(sig.error().wrap("sign challenge"));
  protocol::PresenceMessage auth;
  auth.type = "auth";
  auth.signature = base64Encode(*sig);
  auto enc = auth.Encode();
  if (!enc) return fail(enc.error().wrap("send auth"));
  if (auto st = ws.writeText(*enc, std::chrono::seconds(15)); !st) return fail(st.error().wrap("send auth"));

  auto second = ws.read();
  if (!second) return fail(second.error().wrap("read auth result"));
  auto result = protocol::DecodePresenceMessage(second->data);
  if (!result || result->type != "ok") return fail("authentication rejected", ErrorKind::Permission);
  return ok();
}

}  // namespace

bool PresenceFailing() { return gPresenceFailing.load(); }

Error errAnotherCopy() {
  return Error("another copy of this node is already running; this one stays offline", ErrorKind::AnotherCopy);
}

Result<std::string> PresenceURL(const std::string& server, const std::string& nodeID) {
  auto u = parseURL(server);
  if (!u) return fail(fmt::format("invalid server URL {}: {}", quote(redactURL(server)), u.error().message()), ErrorKind::Invalid);
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return fail(fmt::format("invalid server URL scheme {}", quote(u->scheme)), ErrorKind::Invalid);
  }
  if (u->host.empty()) return fail(fmt::format("invalid server URL {}: no host", quote(redactURL(server))), ErrorKind::Invalid);
  std::string path = u->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + u->host + path + "/v1/node/connect?id=" + escapeQuery(nodeID);
}

Status runPresenceConnection(const ContextPtr& ctx, const std::string& server, const Identity& id,
                             VisitHandler* handler, const Logger& log, const std::function<void()>& onConnected,
                             const PresenceOptions& opts) {
  auto url = PresenceURL(server, id.NodeID);
  if (!url) return fail(url.error());
  // A sleep from here on (the handshake included) makes the first ping due at once.
  SuspendWatch sleepWatch(std::chrono::seconds(1), opts.suspended);

  WebSocketOptions wopts;
  wopts.openTimeout = opts.openTimeout;
  wopts.readLimit = opts.readLimit;
  auto dialed = WebSocket::Dial(ctx, *url, wopts);
  if (!dialed) return fail(dialed.error());
  std::shared_ptr<WebSocket> ws = std::move(*dialed);

  // From here on the connection is dropped on every way out.
  {
    auto [hctx, hcancel] = Context::withTimeout(ctx, opts.handshakeTimeout);
    Status st;
    {
      // Stopping mid-handshake still ends with a normal closure; only the
      // time limit drops the connection outright.
      auto guard = hctx->onDone([ws, ctx] {
        if (ctx->done()) {
          ws->startClose(1000, "shutting down");
        } else {
          ws->drop();
        }
      });
      st = answerChallenge(*ws, id);
    }
    if (!st) {
      if (ctx->done()) {
        (void)ws->close(1000, "shutting down");  // joins the handshake started above
        return fail(ctx->err());
      }
      ws->drop();
      // The service may tell a second copy to step aside before "ok".
      if (ws->peerCloseCode() == kCloseAnotherCopy) return fail(Error(st.error().message(), ErrorKind::AnotherCopy));
      if (hctx->done()) {
        // The time limit dropped the connection: say so rather than "connection closed".
        std::string what = st.error().message();
        auto colon = what.find(':');
        std::string step = colon == std::string::npos ? what : what.substr(0, colon);
        return fail(Error("context deadline exceeded", ErrorKind::DeadlineExceeded).wrap(step));
      }
      return st;
    }
    hcancel();
  }

  if (onConnected) onConnected();
  log.info("connected to server", {{"server", redactURL(server)}});

  std::weak_ptr<WebSocket> weak = ws;
  auto sendTimeout = opts.sendTimeout;
  SignalSender sender = [weak, sendTimeout](const protocol::SignalMessage& m) -> Status {
    auto enc = m.Encode();
    if (!enc) return fail(enc.error());
    auto c = weak.lock();
    if (!c) return fail("presence connection closed", ErrorKind::Closed);
    return c->writeText(*enc, sendTimeout);
  };
  auto* setter = dynamic_cast<SenderSetter*>(handler);
  if (setter) setter->SetSender(sender);

  // The reader task delivers its one error here.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> readErr;

  auto* checker = dynamic_cast<AuthChecker*>(handler);
  std::thread reader([&, ws] {
    for (;;) {
      auto m = ws->read();
      if (!m) {
        Error e = m.error();
        if (ws->peerCloseCode() == kCloseAnotherCopy) e = Error(e.message(), ErrorKind::AnotherCopy);
        {
          std::lock_guard lk(mu);
          readErr = std::move(e);
        }
        cv.notify_all();
        return;
      }
      auto msg = protocol::DecodeSignalMessage(m->data);
      if (!msg || msg->v != protocol::kVersion) {
        log.warn("dropping unexpected message from server");
        continue;
      }
      if (msg->type == protocol::kVisitOffer) {
        if (handler) handler->HandleVisitOffer(ctx, msg->visit, msg->sdp, msg->from, sender);
      } else if (msg->type == protocol::kAuthCheck) {
        if (!checker || !isVisitID(msg->visit)) continue;
        bool allowed = checker->AuthCheck(msg->email);
        protocol::SignalMessage reply;
        reply.v = protocol::kVersion;
        reply.type = allowed ? protocol::kAuthAllow : protocol::kAuthDeny;
        reply.visit = msg->visit;
        if (auto st = sender(reply); !st) log.warn("could not answer a sign-in check", {{"error", st.error()}});
      } else if (msg->type == protocol::kProbeSent) {
        // Nothing to do: the mapping check watches for the packets themselves.
      } else {
        log.warn("dropping unexpected message from server");
      }
    }
  });

  Error result;
  auto nextPing = Clock::now() + opts.pingEvery;
  for (;;) {
    {
      // The steady clock stands still while the computer sleeps, so the wait
      // is cut into slices and each slice looks whether a sleep happened.
      auto wakeAt = std::min(nextPing, Clock::now() + opts.wakeCheck);
      std::unique_lock lk(mu);
      cv.wait_until(lk, ctx->token(), wakeAt, [&] { return readErr.has_value(); });
      if (readErr && !ctx->done()) {
        result = *readErr;
        break;
      }
    }
    if (ctx->done()) {
      (void)ws->close(1000, "shutting down");
      result = ctx->err();
      break;
    }
    if (auto slept = sleepWatch.slept(); slept.count() > 0) {
      // The service has most likely given up on this connection meanwhile:
      // a ping now finds out (a dead connection answers it with a reset).
      log.info("woke from sleep, checking the presence connection",
               {{"slept", std::chrono::duration_cast<std::chrono::seconds>(slept)}});
      nextPing = Clock::now();
    }
    auto now = Clock::now();
    if (now >= nextPing) {
      // A ticker, but one that does not fire a burst of pings to catch up
      // after the process was stopped for longer than a period.
      nextPing += opts.pingEvery;
      if (nextPing <= now) nextPing = now + opts.pingEvery;
      auto st = ws->ping(ctx, opts.pongWait);
      if (!st) {
        if (ctx->done()) continue;  // the close above
        result = st.error().wrap("ping");
        break;
      }
    }
  }

  if (setter) setter->SetSender({});
  ws->drop();
  reader.join();
  return fail(result);
}

Status PresenceLoop(const ContextPtr& ctx, const std::string& server, const Identity& id, VisitHandler* handler,
                    const Logger& log, const PresenceOptions& opts) {
  gPresenceFailing = false;
  struct Reset {
    ~Reset() { gPresenceFailing = false; }
  } reset;

  Clock::duration delay = opts.backoffStart;
  SuspendWatch sleepWatch(std::chrono::seconds(1), opts.suspended);
  for (;;) {
    auto st = runPresenceConnection(ctx, server, id, handler, log, [&] {
      delay = opts.backoffStart;
      gPresenceFailing = false;
    }, opts);
    if (ctx->done()) return fail(ctx->err());
    gPresenceFailing = true;
    Error err = st ? Error("connection ended") : st.error();
    if (err.is(ErrorKind::AnotherCopy)) {
      log.warn("another copy of this node is already running on another computer; this one stays offline");
      return fail(errAnotherCopy());
    }
    log.warn("presence connection lost, will reconnect", {{"error", err}, {"retry_in", delay}});
    if (opts.pacing.sleep) {
      if (!opts.pacing.wait(ctx, opts.pacing.jittered(delay))) return fail(ctx->err());
    } else {
      // The wait runs on the steady clock, which stands still during a
      // sleep; waking from one ends the wait and starts over from the
      // shortest delay, since whatever failed before may well work now.
      auto end = Clock::now() + opts.pacing.jittered(delay);
      (void)sleepWatch.slept();  // only a sleep during this wait counts
      bool woke = false;
      for (auto now = Clock::now(); now < end && !woke; now = Clock::now()) {
        if (!ctx->sleepFor(std::min<Clock::duration>(end - now, opts.wakeCheck))) return fail(ctx->err());
        if (auto slept = sleepWatch.slept(); slept.count() > 0) {
          log.info("woke from sleep, reconnecting now",
                   {{"slept", std::chrono::duration_cast<std::chrono::seconds>(slept)}});
          woke = true;
        }
      }
      if (woke) {
        delay = opts.backoffStart;
        continue;
      }
    }
    delay = nextDelay(delay, opts.backoffMax);
  }
}

}  // namespace ambrel
