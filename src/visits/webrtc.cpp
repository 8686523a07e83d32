/*
 * Admits visit offers and runs each admitted one on its own thread until it ends. HandleVisitOffer
 * checks the offer, takes a slot and spawns a task around runVisit, which gives the slot back
 * however the visit ends. runVisit answers the offer, waits for the connection and then watches
 * for its end; the peer's state callbacks reach it through a shared VisitWatch. mu_ guards the
 * handlers, the auth check and the request log, apiMu_ the peer settings, and sendMu_ the sender.
 * Close cancels the visits, closes the stack and joins the threads.
 */
#include "visits/webrtc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/signing.h"

namespace ambrel {

// ---- admission ----

std::string addressKey(std::string_view addr) {
  // The result is the key VisitSlots counts under. Text that is no IP address gives an empty key,
  // which take() counts against the total only.
  std::string s(trimSpace(addr));
  if (s.empty()) return {};
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // a zone names an interface, not an address
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return {};
  // An IPv4-mapped address holds the IPv4 address in the last 4 of its 16 bytes; unpacking it
  // gives both spellings the same key.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr mapped{};
    std::memcpy(&mapped, v6.s6_addr + 12, 4);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &mapped, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  // Clears the lower 64 bits. One host can commonly use many addresses within its /64, and each
  // would otherwise have a count of its own.
  std::memset(v6.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return {};
  return std::string(buf) + "/64";
}

// Exactly 16 lowercase hex digits. HandleVisitOffer tests this before the ID goes into a log line
// or a reply.
bool validVisitID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 40 percent rounded down, but at least 1: a max of 50 gives 20, and 2 gives 1 rather than 0. The
// 64-bit product cannot overflow for a large max.
int VisitSlots::perAddressLimit(int max) {
  int n = static_cast<int>(static_cast<int64_t>(max) * 40 / 100);
  return n < 1 ? 1 : n;
}

// A max of 5 gives 2, while 50 gives 4 because of the cap.
int VisitSlots::waitingPerAddressLimit(int max) { return std::min(perAddressLimit(max), 4); }

namespace {

// Looks up without inserting, unlike operator[], so a refused address leaves no entry behind.
int countOf(const std::map<std::string, int>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Erasing at zero keeps the map down to addresses that still hold slots.
void decrement(std::map<std::string, int>& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end() && --it->second < 1) m.erase(it);
}

}  // namespace

// Returns an empty string when the slot is taken, else the name of the limit that was hit. Tests
// and counting share one lock, so two offers cannot both get the last slot. With a max of 50, one
// address may hold 20 slots, at most 4 of them not yet connected.
std::string VisitSlots::take(const std::string& key) {
  std::lock_guard lock(mu_);
  if (open_ >= max_) return "full";
  if (!key.empty()) {
    if (countOf(byAddr_, key) >= perAddressLimit(max_)) return "address";
    if (countOf(waitingByAddr_, key) >= waitingPerAddressLimit(max_)) return "address";
  }
  ++open_;
  if (!key.empty()) {
    ++byAddr_[key];
    ++waitingByAddr_[key];
  }
  return {};
}

// Ends only the waiting count; the visit keeps its place in open_ and byAddr_ until release().
void VisitSlots::connected(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!key.empty()) decrement(waitingByAddr_, key);
}

// Call once per successful take(), with the same key. wasConnected must say whether connected()
// ran, or the waiting count is lowered twice or not at all.
void VisitSlots::release(const std::string& key, bool wasConnected) {
  std::lock_guard lock(mu_);
  --open_;
  if (!key.empty()) {
    decrement(byAddr_, key);
    if (!wasConnected) decrement(waitingByAddr_, key);
  }
}

// Lowering the maximum ends no visit; new ones are refused until enough have left. The per-address
// limits follow at the next take().
void VisitSlots::setMax(int max) {
  std::lock_guard lock(mu_);
  max_ = max;
}

int VisitSlots::max() const {
  std::lock_guard lock(mu_);
  return max_;
}

int VisitSlots::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- the engine ----

WebRTC::WebRTC(std::shared_ptr<FetchOpener> opener, SignFn sign, std::vector<std::string> stun, WebRTCStack stack,
               Logger log, WebRTCOptions options)
    : opener_(std::move(opener)),
      sign_(std::move(sign)),
      stack_(std::move(stack)),
      log_(std::move(log)),
      options_(options) {
  settings_.stunURLs = std::move(stun);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  closing_ = ctx;
  closeAll_ = cancel;
}

WebRTC::~WebRTC() { Close(); }

int WebRTC::Port() const { return stack_.port ? stack_.port() : 0; }

// Cancelling comes before closing the stack, so that visits see the shutdown first and report it
// rather than a closed connection. The wait is outside call_once, so every caller returns only
// after the threads are joined. A visit's own thread must not call this, since it would join
// itself.
void WebRTC::Close() {
  std::call_once(closeOnce_, [this] {
    closeAll_();
    if (stack_.close) stack_.close();
  });
  visits_.wait();
}

void WebRTC::SetSender(SignalSendFn send) {
  std::lock_guard lock(sendMu_);
  send_ = std::move(send);
}

bool WebRTC::Connected() const {
  std::lock_guard lock(sendMu_);
  return static_cast<bool>(send_);
}

Status WebRTC::SendSignal(const protocol::SignalMessage& m) const {
  SignalSendFn send;
  {
    std::lock_guard lock(sendMu_);
    // The copy lets send run without the lock, so a slow sender holds up nobody and may itself
    // call SetSender.
    send = send_;
  }
  if (!send) return fail("not connected to the server", ErrorKind::Unavailable);
  return send(m);
}

void WebRTC::SetExternalIP(const std::string& ip) {
  std::unique_lock lock(apiMu_);
  settings_.externalIP = ip;
}

PeerSettings WebRTC::currentSettings() const {
  std::shared_lock lock(apiMu_);
  return settings_;
}

void WebRTC::SetMaxVisits(int max) { slots_.setMax(max); }

bool WebRTC::AuthCheck(const std::string& email) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(mu_);
    check = authCheck_;
  }
  // Called outside mu_ for the same reason as the sender. With no check installed the answer is
  // false.
  return check ? check(email) : false;
}

void WebRTC::SetAuthCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mu_);
  authCheck_ = std::move(check);
}

void WebRTC::SetRequestLog(std::shared_ptr<RequestLog> log) {
  std::lock_guard lock(mu_);
  reqlog_ = std::move(log);
}

// A second registration for a label replaces the first. Running visits keep the handlers they
// copied at their start.
void WebRTC::RegisterChannelHandler(const std::string& label, ChannelHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[label] = std::move(handler);
}

// Returns without waiting for the visit. An invalid offer is dropped without a reply, while one
// refused for capacity is answered with a busy message.
void WebRTC::HandleVisitOffer(const ContextPtr& ctx, const std::string& visitID, const std::string& offerSdp,
                              const std::string& from, SignalSendFn reply) {
  if (!validVisitID(visitID) || offerSdp.empty() || offerSdp.size() > kMaxOfferBytes) {
    log_.warn("dropping invalid visit offer");
    return;
  }
  std::string key = addressKey(from);
  // After Close no slot is taken, so this path has nothing to release.
  std::string refused = closing_->done() ? std::string("full") : slots_.take(key);
  if (!refused.empty()) {
    log_.info("visit refused, at capacity", {{"visit", visitID}, {"limit", refused}});
    protocol::SignalMessage busy;
    busy.v = 1;
    busy.type = protocol::kVisitBusy;
    busy.visit = visitID;
    Status st = reply ? reply(busy) : Status(fail("not connected to the server", ErrorKind::Unavailable));
    if (!st) log_.warn("could not send busy", {{"visit", visitID}, {"error", st.error()}});
    return;
  }
  // Everything is captured by value because the task outlives this call. The raw this stays valid
  // since the destructor joins the tasks through Close.
  auto task = [this, ctx, visitID, offerSdp, reply, key] {
    // runVisit sets this through its counted parameter, so the release below is right even when
    // the visit throws after connecting.
    bool connected = false;
    try {
      runVisit(ctx, visitID, offerSdp, reply, key, connected);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would terminate the process; caught here, it
      // costs one visit and the slot is still released.
      log_.error("visit handler panic", {{"visit", visitID}, {"panic", e.what()}});
    } catch (...) {
      log_.error("visit handler panic", {{"visit", visitID}, {"panic", "unknown exception"}});
    }
    slots_.release(key, connected);
  };
  try {
    visits_.spawn(std::move(task));
  } catch (const std::exception& e) {
    // No thread was started, so the task will never give the slot back.
    slots_.release(key);
    log_.error("visit handler panic", {{"visit", visitID}, {"panic", e.what()}});
  }
}

// ---- one visit ----

namespace {

// What the stack's callbacks report, read by the visit's task.
struct VisitWatch {
  // Guards the fields below. The callbacks share ownership of the struct, so a late one still
  // finds it after runVisit has returned.
  std::mutex mu;
  // The _any variant can wait with a stop token, which lets cancelling the context wake the visit.
  std::condition_variable_any cv;
  bool connected = false;
  // Set on Failed or Closed but not on Disconnected, from which ICE can recover.
  bool ended = false;
  bool gathered = false;
  bool heard = false;  // a connectivity check of the visitor's arrived
  std::string ice = "new";
  std::string remoteIP;

  std::string iceState() {
    std::lock_guard lock(mu);
    return ice;
  }
  std::string ip() {
    std::lock_guard lock(mu);
    return remoteIP;
  }
};

// Runs a function on every way out of a scope.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

std::string pathsText(const std::vector<std::string>& paths) { return "[" + join(paths, " ") + "]"; }

// Labels without the "ambrel-" prefix count as fetch channels too. The dispatcher closes a
// prefixed label that has no handler and is not the fetch label.
bool isFetchLabel(const std::string& label) { return label == kFetchLabel || label.rfind("ambrel-", 0) != 0; }

}  // namespace

// What the data channel callback needs, gathered once per visit so that it runs without the
// engine's locks.
struct WebRTC::Services {
  std::shared_ptr<FetchOpener> opener;
  std::map<std::string, ChannelHandler> handlers;
  FetchOptions fetch;
};

// Goes through setup, answer, connection and the wait for the end. counted becomes true once the
// slot has moved from waiting to connected. A return before the answer is sent writes no "visit
// ended" line and no request log entry.
void WebRTC::runVisit(const ContextPtr& parent, const std::string& visitID, const std::string& offer,
                      const SignalSendFn& reply, const std::string& key, bool& counted) {
  using Clock = std::chrono::steady_clock;
  const VisitTimings& t = options_.visit;

  PeerSettings settings = currentSettings();
  SysTime startedAt = std::chrono::system_clock::now();
  Clock::time_point start = Clock::now();
  auto stats = std::make_shared<VisitStats>();
  // Plain variables rather than a structured binding: the lambdas below
  // capture them, which clang before 16 refuses for bindings.
  auto [ctxMade, cancelMade] = Context::withCancel(parent);
  ContextPtr ctx = std::move(ctxMade);
  CancelFn cancel = std::move(cancelMade);
  // The context is derived from parent alone, so this is what makes the engine's Close end the
  // visit as well.
  auto onClose = closing_->onDone([cancel] { cancel(); });
  Logger log = log_.with({{"visit", visitID}});

  auto services = std::make_shared<Services>();
  services->opener = opener_;
  services->fetch.timings = options_.channel;
  services->fetch.mime = options_.mime;
  std::shared_ptr<RequestLog> reqlog;
  {
    std::lock_guard lock(mu_);
    services->handlers = handlers_;
    reqlog = reqlog_;
  }

  auto made = stack_.newPeer ? stack_.newPeer(settings) : Result<std::shared_ptr<VisitPeer>>(fail("no WebRTC stack"));
  if (!made || !*made) {
    log.error("new peer connection", {{"error", made ? Error("no peer connection") : made.error()}});
    cancel();
    return;
  }
  std::shared_ptr<VisitPeer> pc = *made;
  VisitPtr visit;
  // The order matters: cancelling and closing tell the channel tasks to stop, and only then are
  // they joined. Waiting first could block on a task that nothing has told to end.
  Defer cleanup{[&] {
    cancel();
    pc->close();
    if (visit) visit->tasks().wait();
  }};

  auto watch = std::make_shared<VisitWatch>();
  pc->onIceStateChange([watch](const std::string& name) {
    std::lock_guard lock(watch->mu);
    watch->ice = name;
  });
  pc->onStateChange([watch](PeerState s) {
    std::lock_guard lock(watch->mu);
    if (s == PeerState::Connected && !watch->connected) {
      watch->connected = true;
      watch->cv.notify_all();
    } else if ((s == PeerState::Failed || s == PeerState::Closed) && !watch->ended) {
      watch->ended = true;
      watch->cv.notify_all();
    }
  });
  pc->onGatheringComplete([watch] {
    std::lock_guard lock(watch->mu);
    watch->gathered = true;
    watch->cv.notify_all();
  });
  pc->onRemoteHeard([watch] {
    std::lock_guard lock(watch->mu);
    watch->heard = true;
    watch->cv.notify_all();
  });

  // The peer's callback refers to the visit and the visit's remoteIP refers to the peer, so both
  // links are weak; strong ones would form a cycle that keeps both alive.
  std::weak_ptr<VisitPeer> weakPeer = pc;
  auto remoteIP = [watch, weakPeer]() -> std::string {
    std::string ip = watch->ip();
    if (!ip.empty()) return ip;
    if (auto p = weakPeer.lock()) return p->selectedRemoteIP();
    return {};
  };
  visit = std::make_shared<Visit>(ctx, log, remoteIP, stats);

  std::weak_ptr<Visit> weakVisit = visit;
  pc->onDataChannel([weakVisit, services](VisitChannelPtr dc) {
    if (!dc) return;
    VisitPtr v = weakVisit.lock();
    if (!v || v->Ctx()->done()) {
      dc->close();
      return;
    }
    std::string label = dc->label();
    // Counts channels ever opened, not those still open, so closing one makes no room for another.
    if (v->countChannel() > kMaxChannelsPerVisit) {
      v->Log().info("closing excess data channel", {{"label", label}});
      dc->close();
      return;
    }
    try {
      // Registered handlers are asked first, so one may also take over a label that would count as
      // fetch.
      if (auto it = services->handlers.find(label); it != services->handlers.end()) {
        it->second(v, dc);
      } else if (isFetchLabel(label)) {
        serveFetchChannel(v->Ctx(), dc, services->opener, v->stats(), v->Log(), v->tasks(), services->fetch);
      } else {
        dc->close();
      }
    } catch (const std::exception& e) {
      // A throwing handler loses its own channel; the exception does not travel on into the
      // stack's thread.
      v->Log().error("data channel handler failed", {{"channel", label}, {"error", e.what()}});
      dc->close();
    }
  });

  if (auto st = pc->setRemoteOffer(offer); !st) {
    log.info("rejecting offer", {{"error", st.error()}});
    return;
  }
  auto answer = pc->createAnswer();
  if (!answer) {
    log.info("cannot answer offer", {{"error", answer.error()}});
    return;
  }
  if (auto st = pc->setLocalDescription(*answer); !st) {
    log.error("set local description", {{"error", st.error()}});
    return;
  }

  {
    std::unique_lock lock(watch->mu);
    bool gathered = watch->cv.wait_for(lock, ctx->token(), t.gatherWait, [&] { return watch->gathered; });
    if (ctx->done()) return;
    if (!gathered) {
      // Unlocked before logging, so the stack's callbacks need not wait for the logger.
      lock.unlock();
      log.warn("ICE gathering slow, answering with partial candidates");
    }
  }

  // Read again instead of using *answer, because candidates have been gathered since the answer
  // was made.
  std::optional<std::string> local = pc->localDescription();
  if (!local || local->size() > kMaxOfferBytes) {
    log.error("unusable local description");
    return;
  }

  protocol::SignalMessage msg;
  msg.v = 1;
  msg.type = protocol::kVisitAnswer;
  msg.visit = visitID;
  msg.sdp = *local;
  Status sent = ok();
  if (sign_) {
    // The signature covers the offer together with the exact description being sent, so msg.sdp
    // must not be altered after this.
    auto sig = sign_(protocol::AnswerSigningBytes(offer, *local));
    if (sig) {
      msg.sig = base64Encode(*sig);
    } else {
      // When there is a signer, a failed signature stops the answer instead of sending it
      // unsigned.
      sent = fail(sig.error().wrap("sign answer"));
    }
  }
  if (sent) sent = reply ? reply(msg) : Status(fail("not connected to the server", ErrorKind::Unavailable));
  if (!sent) {
    log.warn("could not send answer", {{"error", sent.error()}});
    return;
  }

  std::string outcome;
  bool connected = false;
  {
    // A visitor that never sends a connectivity check gives its slot back
    // after the check wait instead of holding it for the whole connect wait.
    Clock::time_point answeredAt = Clock::now();
    std::unique_lock lock(watch->mu);
    auto settled = [&] { return watch->connected || watch->ended; };
    bool silent = false;
    // A check wait as long as the connect timeout or longer would add nothing, so this stage is
    // skipped.
    if (t.checkWait < t.connectTimeout) {
      watch->cv.wait_for(lock, ctx->token(), t.checkWait, [&] { return watch->heard || settled(); });
      silent = !ctx->done() && !watch->heard && !settled();
    }
    if (!silent) {
      // The deadline counts from the answer, not from the first check. With a connect timeout of
      // 30 s and a check heard after 3 s, 27 s remain.
      watch->cv.wait_until(lock, ctx->token(), answeredAt + t.connectTimeout, settled);
    } else {
      log.info("no connectivity check from the visitor, giving up the visit");
    }
    // Shutdown wins over the other results. A visit that connected and already ended counts as
    // connected, and the loop below then finds it closed at once.
    if (ctx->done()) {
      outcome = "node shutting down";
    } else if (watch->connected) {
      connected = true;
    } else if (watch->ended) {
      outcome = "never connected";
    } else {
      outcome = "connect timeout";
    }
  }

  struct ActiveGuard {
    // Stays null until active_ has been raised, so the count goes down exactly when it went up,
    // also on an exception.
    std::atomic<int64_t>* counter = nullptr;
    ~ActiveGuard() {
      if (counter) counter->fetch_sub(1);
    }
  } activeGuard;
  if (connected) {
    slots_.connected(key);
    counted = true;
    // The stack is asked before watch->mu is taken, because its callbacks need that mutex. Storing
    // the address keeps it known after the connection is gone.
    std::string ip = pc->selectedRemoteIP();
    if (!ip.empty()) {
      std::lock_guard lock(watch->mu);
      watch->remoteIP = ip;
    }
    served_.fetch_add(1);
    active_.fetch_add(1);
    activeGuard.counter = &active_;
    log.info("visitor connected", {{"ip", watch->ip()}});
    // Starts the idle time at the connection, so the time spent connecting does not use it up.
    stats->touch();

    while (outcome.empty()) {
      std::unique_lock lock(watch->mu);
      // Idleness is noticed only at these wake-ups: with a timeout of 3 s and a check every 500
      // ms, the visit ends after about 3 to 3.5 s.
      watch->cv.wait_for(lock, ctx->token(), t.idleCheck, [&] { return watch->ended; });
      if (ctx->done()) {
        outcome = "node shutting down";
      } else if (watch->ended) {
        outcome = "closed";
      } else if (!visit->stayOpen() && stats->idleFor() >= t.idleTimeout) {
        outcome = "idle";
      }
    }
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // Adding half a millisecond before the division rounds to the nearest: 1234567890 ns becomes
  // 1235 ms.
  auto rounded = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::milliseconds((elapsed.count() + 500000) / 1000000));
  std::vector<std::string> paths = stats->PathList();
  std::string ice = watch->iceState();
  std::string ip = watch->ip();
  // Written before cleanup closes the connection, so the ICE state is not one that this close
  // brings about.
  log.info("visit ended", {{"outcome", outcome},
                           {"ice", ice},
                           {"ip", ip},
                           {"duration", rounded},
                           {"paths", pathsText(paths)},
                           {"bytes_sent", stats->BytesSent()}});
  if (reqlog) {
    reqlog->Add(startedAt, visitID, outcome, ice, ip, paths, stats->BytesSent(), truncatedTenths(elapsed));
  }
}

}  // namespace ambrel
