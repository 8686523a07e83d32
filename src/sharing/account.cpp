/*
 * Signs visitors in over a visit's account channel and decides who may see shared files. A client
 * says hello and gets a one-time challenge, then signs it with its device key together with either
 * an email assertion or an earlier session ID. The outcome is kept in a VisitorAuth, which the
 * account and files channels of a visit obtain under the same key, so its mutex guards every use
 * here. Access is not fixed at sign-in: it is looked up again from the shared folders whenever the
 * state is checked.
 */
#include "sharing/visitor_server.h"

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/visitor_email.h"
#include "visits/webrtc.h"

namespace ambrel {

VisitorServer::VisitorServer(Deps deps) : d_(std::move(deps)) {}

// An empty list doubles as "no access" throughout this code, so a new kind of section added here
// also widens who may sign in.
std::vector<protocol::Section> VisitorServer::sections(const std::string& email) const {
  if (d_.folders && !d_.folders->FoldersFor(email).empty()) return {{"files", "Shared files"}};
  return {};
}

// The lookup and the recording happen under one lock, so two channels offering the same assertion
// at once cannot both pass. An entry stays through its expiry second: with exp 1000 it is still
// held at 1000, when authenticate already refuses the assertion as expired, and is dropped from
// 1001 on.
bool VisitorServer::replayed(const std::string& jti, int64_t exp) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& kv) { return kv.second < now; });
  if (seen_.count(jti)) return true;
  seen_[jti] = exp;
  return false;
}

// The pair is copied so that the session store and folder lookups run without auth.mu. A sign-in
// whose session is gone or whose email no longer has a section is cleared here, so withdrawn
// access takes effect at the next check.
std::optional<SignedIn> VisitorServer::current(VisitorAuth& auth) const {
  std::string session, email;
  {
    std::lock_guard lock(auth.mu);
    session = auth.session;
    email = auth.email;
  }
  if (!session.empty() && d_.sessions->Get(session) && !sections(email).empty()) return SignedIn{email, session};
  std::lock_guard lock(auth.mu);
  // Clear only what was checked: another channel may have signed in meanwhile.
  if (auth.session == session) {
    auth.session.clear();
    auth.email.clear();
  }
  return std::nullopt;
}

bool VisitorServer::AuthCheck(const std::string& email) const {
  return ValidVisitorEmail(email) && !sections(email).empty();
}

std::shared_ptr<VisitorAuth> VisitorServer::authOf(const VisitPtr& visit) {
  return visit->Shared<VisitorAuth>("account", [&] {
    auto a = std::make_shared<VisitorAuth>();
    a->ip = visit->remoteIPFunc();
    return a;
  });
}

namespace {

int64_t unixSeconds(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// One instance serves one channel and owns its challenge, while the failure count and the sign-in
// live in the shared VisitorAuth. A false result from serve means that the channel is to be
// closed; a refused sign-in is an ordinary answer and leaves it open.
class AccountServer {
 public:
  AccountServer(std::shared_ptr<VisitorServer> server, std::shared_ptr<VisitorAuth> auth)
      : server_(std::move(server)), auth_(std::move(auth)) {}

  bool serve(ChanServer& s, const ChannelRequest& req) {
    if (req.binary || req.data.size() > protocol::kAccountRequestLimit) {
      s.log().warn("closing account channel: bad request message");
      return false;
    }
    auto r = protocol::decodeAccountRequest(req.data);
    if (!r || r->v != 1) {
      s.log().warn("closing account channel: malformed request");
      return false;
    }
    s.stats().touch();
    if (r->type == "hello") {
      // A visit already signed in is welcomed without a challenge. Otherwise a new nonce replaces
      // the former one, so only the latest challenge can be answered.
      if (auto cur = server_->current(*auth_)) return welcome(s, cur->email, cur->session);
      nonce_ = base64UrlEncode(randomBytes(24));
      return sendOrClose(s, protocol::encodeChallenge(nonce_));
    }
    if (r->type == "redeem" || r->type == "resume") return authenticate(s, *r);
    if (r->type == "signout") {
      // The session is ended in the store, not just forgotten by this visit. The goodbye is sent
      // even if nobody was signed in.
      if (auto cur = server_->current(*auth_)) server_->sessions().End(cur->session);
      {
        std::lock_guard lock(auth_->mu);
        auth_->session.clear();
        auth_->email.clear();
      }
      return sendOrClose(s, protocol::encodeBye());
    }
    s.log().warn("closing account channel: unknown request type");
    return false;
  }

 private:
  static bool sendOrClose(ChanServer& s, const std::string& text) { return s.sendText(text); }

  bool error(ChanServer& s, int status, const char* code) {
    return sendOrClose(s, protocol::encodeVisitorError(status, code));
  }
  // For refusals that count towards kMaxSignInFails; error() alone leaves the count as it is. The
  // lock is released before sending, and callers must not hold auth_->mu.
  bool failed(ChanServer& s, int status, const char* code) {
    {
      std::lock_guard lock(auth_->mu);
      ++auth_->fails;
    }
    return error(s, status, code);
  }

  bool welcome(ChanServer& s, const std::string& email, const std::string& session) {
    SysTime exp = server_->sessions().Touch(session, auth_->remoteIP());
    return sendOrClose(s, protocol::encodeWelcome(session, email, unixSeconds(exp), server_->sections(email)));
  }

  bool authenticate(ChanServer& s, const protocol::AccountRequest& r) {
    {
      std::lock_guard lock(auth_->mu);
      // Uses error(), as failed() would lock the mutex already held here.
      if (auth_->fails >= kMaxSignInFails) return error(s, 429, "busy");
    }
    // The challenge is spent before anything is checked, so it allows one attempt, right or wrong,
    // and the client must say hello again for another. A moved-from string has no guaranteed
    // value, hence the clear.
    std::string nonce = std::move(nonce_);
    nonce_.clear();
    if (nonce.empty()) return failed(s, 400, "bad");
    auto key = base64Decode(r.key);
    auto sig = base64Decode(r.sig);
    if (!key || !sig) return failed(s, 400, "bad");
    bool redeem = r.type == "redeem";
    const std::string& subject = redeem ? r.assertion : r.session;
    std::string node = server_->nodeID();
    if (node.empty() || subject.empty()) return failed(s, 401, "sign-in");
    // The signature covers the node ID, the nonce and the assertion or session ID, so one made for
    // another node or an earlier challenge does not verify.
    if (!protocol::verifyDeviceSig(*key, *sig, node, nonce, subject)) return failed(s, 401, "sign-in");

    std::string email, session;
    if (!redeem) {
      auto got = server_->sessions().Get(r.session);
      // Knowing a session ID is not enough: the key that signed must be the one the session was
      // created with.
      if (!got || got->Key != *key) return failed(s, 401, "sign-in");
      email = got->Email;
      session = got->ID;
    } else {
      auto [ctx, cancel] = Context::withTimeout(s.ctx(), std::chrono::seconds(10));
      Result<protocol::EmailAssertion> a = fail("no keys");
      auto keys = server_->hubKey() ? server_->hubKey()(ctx, false) : Result<protocol::AuthKeyMap>(fail("no key source"));
      if (keys) {
        a = protocol::VerifyEmailAssertion(r.assertion, *keys);
        // Only an unknown signing key leads to a second request, with the flag true; other
        // verification errors stand. Both requests share the 10 second limit.
        if (!a && a.error().message() == protocol::kUnknownAssertionKey) {
          keys = server_->hubKey()(ctx, true);
          if (keys) a = protocol::VerifyEmailAssertion(r.assertion, *keys);
        }
      }
      cancel();
      // Missing keys say nothing about the visitor, so this answer does not count as a failed
      // attempt.
      if (!keys) {
        s.log().warn("cannot check a sign-in: the Ambrel service's keys are unavailable", {{"error", keys.error()}});
        return error(s, 503, "busy");
      }
      if (!a || a->node != node || a->key != protocol::DeviceKeyHash(*key)) return failed(s, 401, "sign-in");
      int64_t now = unixSeconds(server_->clock());
      // With now at 1000, an exp of 1000 is already too late, an iat of 1060 is accepted as clock
      // difference and 1061 is not. The whole lifetime may be at most 600 seconds.
      if (!(now < a->exp) || a->iat > now + 60 || a->exp - a->iat > 600) return failed(s, 401, "sign-in");
      // Comes after the other checks so that only otherwise valid assertions are remembered. From
      // here on the assertion is used up, even if a later step answers 403 or 503.
      if (server_->replayed(a->jti, a->exp)) return failed(s, 401, "sign-in");
      email = toLower(a->email);
      // Checked before Create, so no session is made for a visitor to whom nothing is shared.
      if (server_->sections(email).empty()) return error(s, 403, "no-access");
      auto created = server_->sessions().Create(email, *key, auth_->remoteIP());
      if (!created) {
        s.log().warn("could not start a visitor session", {{"error", created.error()}});
        return error(s, 503, "busy");
      }
      s.log().info("visitor signed in", {{"email", email}});
      session = created->ID;
    }
    // Needed for a resumed session, whose email may have lost its shares since the session was
    // made.
    if (server_->sections(email).empty()) return error(s, 403, "no-access");
    {
      std::lock_guard lock(auth_->mu);
      auth_->session = session;
      auth_->email = email;
      auth_->fails = 0;
    }
    return welcome(s, email, session);
  }

  std::shared_ptr<VisitorServer> server_;
  std::shared_ptr<VisitorAuth> auth_;
  std::string nonce_;  // the outstanding challenge; touched only by the serving task
};

}  // namespace

std::shared_ptr<ChanServer> serveAccountChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                                std::shared_ptr<VisitorServer> server,
                                                std::shared_ptr<VisitorAuth> auth, std::shared_ptr<VisitStats> stats,
                                                const Logger& log, TaskGroup& tasks) {
  // The timings are read here because the next line moves the server pointer away. The handler's
  // copy of acc keeps the account state alive for as long as the handler exists.
  auto cs = newChanServer(ctx, std::move(dc), std::move(stats), log, "account", server->timings());
  auto acc = std::make_shared<AccountServer>(std::move(server), std::move(auth));
  cs->start([acc](ChanServer& s, const ChannelRequest& req) { return acc->serve(s, req); }, tasks);
  return cs;
}

void registerVisitorChannels(WebRTC& engine, std::shared_ptr<VisitorServer> server) {
  engine.RegisterChannelHandler(kAccountLabel, [server](const VisitPtr& v, const VisitChannelPtr& dc) {
    serveAccountChannel(v->Ctx(), dc, server, VisitorServer::authOf(v), v->stats(), v->Log(), v->tasks());
  });
  engine.RegisterChannelHandler(kFilesLabel, [server](const VisitPtr& v, const VisitChannelPtr& dc) {
    serveFilesChannel(v->Ctx(), dc, server, VisitorServer::authOf(v), v->stats(), v->Log(), v->tasks());
  });
  std::weak_ptr<VisitorServer> weak = server;
  engine.SetAuthCheck([weak](const std::string& email) {
    auto s = weak.lock();
    return s && s->AuthCheck(email);
  });
}

}  // namespace ambrel
