/*
 * Runs rounds of STUN queries from the shared socket and keeps the addresses the servers report. A
 * round begins in startRound(), which has the resolver thread look up names and interfaces;
 * looked() turns the result into queries, tick() sends, resends and expires them, receive() takes
 * the answers, and finishRound() publishes them, runs the waiters and arms the next round. Only
 * one round runs at a time: a start asked for meanwhile is remembered in again_. The resolver
 * thread touches none of the cache's fields and hands its results over by posting to the loop,
 * where the rest of the state lives.
 */
#include "rtc/ice/reflexive_address_cache.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/ice/ice_agent.h"

namespace ambrel::rtc {

using namespace std::chrono_literals;

namespace {

// Waits between sends double from 250 ms up to this cap: 250, 500, 1000, 1600, 1600. With the
// default 5 s timeout a silent server is therefore asked six times, at 0, 250, 750, 1750, 3350 and
// 4950 ms.
constexpr auto kMaxRto = 1600ms;

// Order-free comparison of two address lists.
bool sameAddresses(std::vector<SocketAddress> a, std::vector<SocketAddress> b) {
  // The lists are taken by value, so sorting leaves the caller's order alone. Duplicates count:
  // {A, A} differs from {A}.
  auto byKey = [](const SocketAddress& x, const SocketAddress& y) { return x.key() < y.key(); };
  std::sort(a.begin(), a.end(), byKey);
  std::sort(b.begin(), b.end(), byKey);
  return a == b;
}

std::string addressList(const std::vector<SocketAddress>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : " ") + a.toString();
  return out;
}

}  // namespace

// The cache's own thread: looks up server names and interface addresses
// when asked and posts what it found to the loop. It keeps only this shared
// part alive, so the cache may go away while a look-up blocks.
struct ReflexiveAddressCache::Resolver {
  // Guards the three flags below; the other fields are filled in before the thread starts and only
  // read afterwards, so they need no lock.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool wantNames = false;
  bool wantInterfaces = false;

  // Fixed at creation.
  std::vector<StunServerAddress> servers;
  std::vector<std::string> hostAddresses;
  std::function<std::vector<SocketAddress>()> interfaces;
  bool ipv6 = false;

  // Requests merge into the flags: several made during one look-up lead to a single further pass,
  // and an interface-only request never cancels a pending one for names.
  void ask(bool names) {
    {
      std::lock_guard lock(mu);
      wantNames = wantNames || names;
      wantInterfaces = true;
    }
    cv.notify_one();
  }
  // Doesn't wait for the thread. A look-up that is blocking runs to its end, and its posted result
  // then finds the cache gone.
  void quit() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
  }

  std::vector<SocketAddress> listInterfaces() const {
    if (!hostAddresses.empty()) {
      std::vector<SocketAddress> out;
      for (const auto& h : hostAddresses) {
        // The port is irrelevant here, so 0. Text that is not a numeric address is dropped, and
        // the machine's own interfaces are not used in its place even if nothing is left.
        if (auto a = SocketAddress::parse(h, 0)) out.push_back(*a);
      }
      return out;
    }
    if (interfaces) return interfaces();
    return interfaceAddresses(false, ipv6);
  }

  static void run(std::shared_ptr<Resolver> self, std::weak_ptr<UdpMux> weakMux,
                  std::weak_ptr<ReflexiveAddressCache> weakCache) {
    for (;;) {
      bool names = false;
      {
        std::unique_lock lock(self->mu);
        // The predicate also catches a request made before the thread got here, whose notification
        // nobody was waiting for.
        self->cv.wait(lock, [&] { return self->stop || self->wantNames || self->wantInterfaces; });
        if (self->stop) return;
        names = self->wantNames;
        // Cleared before the look-up starts, so a request arriving during it causes another pass
        // instead of being lost.
        self->wantNames = self->wantInterfaces = false;
      }
      // The lock is released by now: a name look-up can block for long, and ask() on the loop
      // thread must not wait for it.
      Looked found;
      found.named = names;
      found.interfaces = self->listInterfaces();
      if (names) {
        for (const auto& s : self->servers) {
          for (const auto& a : resolveStunServer(s, self->ipv6)) {
            // Two configured names may lead to the same address, which is then asked once per
            // round.
            if (std::find(found.servers.begin(), found.servers.end(), a) == found.servers.end()) {
              found.servers.push_back(a);
            }
          }
        }
      }
      auto mux = weakMux.lock();
      if (!mux) return;
      mux->post([weakCache, found = std::move(found)]() mutable {
        auto cache = weakCache.lock();
        if (!cache) return;
        // A result with names belongs to a round and gives it its queries; one without only checks
        // for a network change.
        if (found.named) {
          cache->looked(std::move(found));
        } else {
          cache->interfacesSeen(std::move(found.interfaces));
        }
      });
    }
  }
};

std::shared_ptr<ReflexiveAddressCache> ReflexiveAddressCache::create(std::shared_ptr<UdpMux> mux,
                                                                     ReflexiveCacheOptions options) {
  std::shared_ptr<ReflexiveAddressCache> cache(new ReflexiveAddressCache(std::move(mux), std::move(options)));
  auto resolver = cache->resolver_;
  for (const auto& url : cache->opt_.stunServers) {
    if (auto s = parseStunUrl(url)) {
      resolver->servers.push_back(*s);
    } else {
      cache->log_.warn("ignoring unusable STUN server", {{"server", url}});
    }
  }
  resolver->hostAddresses = cache->opt_.hostAddresses;
  resolver->interfaces = cache->opt_.interfaces;
  resolver->ipv6 = cache->mux_->dualStack();
  // Started only once the resolver's fields are complete, since the thread reads them without the
  // lock.
  std::thread(&Resolver::run, resolver, std::weak_ptr<UdpMux>(cache->mux_),
              std::weak_ptr<ReflexiveAddressCache>(cache))
      .detach();
  std::weak_ptr<ReflexiveAddressCache> weak = cache;
  // Posted because create() may run on any thread, while rounds and timers belong to the loop
  // thread.
  cache->mux_->post([weak] {
    if (auto self = weak.lock()) {
      self->startRound("start");
      self->scheduleInterfaceCheck();
    }
  });
  return cache;
}

// log_ is copied from opt_, not from the parameter already moved from; this relies on opt_ being
// declared before log_.
ReflexiveAddressCache::ReflexiveAddressCache(std::shared_ptr<UdpMux> mux, ReflexiveCacheOptions options)
    : mux_(std::move(mux)), opt_(std::move(options)), log_(opt_.log), resolver_(std::make_shared<Resolver>()) {}

ReflexiveAddressCache::~ReflexiveAddressCache() {
  resolver_->quit();
  for (auto t : {refreshTimer_, tickTimer_, interfaceTimer_}) mux_->cancelTimer(t);
  mux_->unregister(this);
}

std::optional<std::vector<SocketAddress>> ReflexiveAddressCache::current() const { return known_; }

// May call fn before returning. Otherwise fn waits for the end of a round, so one is started if
// none is under way; without it nothing would call fn.
void ReflexiveAddressCache::whenSettled(std::function<void()> fn) {
  if (known_) {
    fn();
    return;
  }
  waiters_.push_back(std::move(fn));
  if (!inRound_) startRound("asked");
}

void ReflexiveAddressCache::hint(const SocketAddress& seen) {
  if (inRound_) return;
  if (known_ && std::find(known_->begin(), known_->end(), seen) != known_->end()) return;
  // The hold-off counts from the start of the last round, whatever caused it. With the default 10
  // s, a hint 7 s after that start is dropped, not postponed. Before the first round roundStart_
  // means nothing, hence the test of rounds_.
  if (rounds_ > 0 && mux_->now() - roundStart_ < opt_.hintHoldoff) return;
  log_.debug("a remote sees another server-reflexive address, asking again", {{"seen", seen.toString()}});
  startRound("hint");
}

// known_ is left alone, so current() keeps giving the held addresses during a refresh. The pending
// refresh is cancelled because finishRound() arms the next.
void ReflexiveAddressCache::startRound(const char* why) {
  if (inRound_) {
    again_ = true;
    return;
  }
  inRound_ = true;
  rounds_++;
  roundStart_ = mux_->now();
  answers_.clear();
  queries_.clear();
  mux_->cancelTimer(refreshTimer_);
  refreshTimer_ = 0;
  log_.debug("asking STUN servers for the socket's address", {{"why", why}});
  resolver_->ask(true);
}

void ReflexiveAddressCache::looked(Looked result) {
  if (!inRound_) return;
  // Interfaces that changed since the last look-up make the held address doubtful. No further
  // round is needed, as this one's queries have yet to be sent.
  if (interfaces_ && !sameAddresses(*interfaces_, result.interfaces) && known_) {
    log_.info("network changed, asking STUN servers again");
    known_.reset();
  }
  interfaces_ = result.interfaces;
  bool v4 = false, v6 = false;
  for (const auto& a : result.interfaces) (a.isV4() ? v4 : v6) = true;
  v6 = v6 && mux_->dualStack();
  auto now = mux_->now();
  for (const auto& server : result.servers) {
    // Without an address of that family there is nothing for the server to
    // map (and often no route): don't ask.
    if (!(server.isV4() ? v4 : v6)) continue;
    Query q;
    q.server = server;
    q.tid = stun::newTransactionId();
    q.nextSend = now;
    // The mux routes answers here by transaction ID, so each registration has to be undone once
    // its query is done: in tick(), receive() or finishRound().
    mux_->registerTransaction(q.tid, weak_from_this());
    queries_.push_back(q);
  }
  roundDeadline_ = now + opt_.stunTimeout;
  // With nobody to ask, the round ends at once, so that waiters are not left hanging.
  if (queries_.empty()) {
    finishRound();
    return;
  }
  tick();
}

// The first list only sets the baseline. If a change arrives during a round, startRound() queues
// another, since the answers under way may describe the old network.
void ReflexiveAddressCache::interfacesSeen(std::vector<SocketAddress> interfaces) {
  if (!interfaces_) {
    interfaces_ = std::move(interfaces);
    return;
  }
  if (sameAddresses(*interfaces_, interfaces)) return;
  log_.info("network changed, asking STUN servers again",
            {{"was", addressList(*interfaces_)}, {"now", addressList(interfaces)}});
  interfaces_ = std::move(interfaces);
  known_.reset();  // most likely wrong now: connections wait for the new answer
  startRound("network change");
}

void ReflexiveAddressCache::tick() {
  tickTimer_ = 0;
  if (!inRound_) return;
  auto now = mux_->now();
  std::optional<MuxClock::time_point> next;
  for (auto& q : queries_) {
    if (q.done) continue;
    if (now >= roundDeadline_) {
      q.done = true;
      mux_->unregisterTransaction(q.tid);
      log_.debug("STUN server did not answer", {{"server", q.server.toString()}});
      continue;
    }
    if (now >= q.nextSend) {
      // Resends carry the same transaction ID, so an answer to any of them matches the query.
      if (!mux_->sendTo(stun::Builder(stun::kBindingRequest, q.tid).finish({}, false), q.server)) {
        // No route to it (say, IPv6 without connectivity): it won't answer.
        q.done = true;
        mux_->unregisterTransaction(q.tid);
        continue;
      }
      q.nextSend = now + q.rto;
      q.rto = std::min<std::chrono::milliseconds>(q.rto * 2, kMaxRto);
    }
    next = std::min(next.value_or(q.nextSend), q.nextSend);
  }
  if (!next) {
    finishRound();
    return;
  }
  std::weak_ptr<ReflexiveAddressCache> weak = weak_from_this();
  // Capped at the deadline: after the send at 4950 ms the next would be due at 6550, but the round
  // must end at 5000.
  tickTimer_ = mux_->addTimer(std::min(*next, roundDeadline_), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void ReflexiveAddressCache::receive(std::string_view data, const SocketAddress& from) {
  if (!inRound_ || !stun::looksLikeStun(data)) return;
  auto m = stun::parse(data);
  if (!m || m->messageClass() == stun::MessageClass::Request) return;
  // An answer counts only with a pending query's ID and from the server it was sent to. An error
  // response also ends its query, but adds no address.
  auto q = std::find_if(queries_.begin(), queries_.end(),
                        [&](const Query& x) { return !x.done && x.tid == m->transactionId() && x.server == from; });
  if (q == queries_.end()) return;
  q->done = true;
  mux_->unregisterTransaction(q->tid);
  if (m->messageClass() == stun::MessageClass::Success) {
    auto mapped = m->mappedAddress();
    if (mapped && std::find(answers_.begin(), answers_.end(), *mapped) == answers_.end()) answers_.push_back(*mapped);
  }
  if (std::all_of(queries_.begin(), queries_.end(), [](const Query& x) { return x.done; })) finishRound();
}

// Every path through here leaves known_ set, if only to an empty list, so a round without answers
// settles the cache too and later callers of whenSettled() don't wait.
void ReflexiveAddressCache::finishRound() {
  auto keep = shared_from_this();  // a waiter may drop the last other reference
  inRound_ = false;
  mux_->cancelTimer(tickTimer_);
  tickTimer_ = 0;
  for (const auto& q : queries_) {
    if (!q.done) mux_->unregisterTransaction(q.tid);
  }
  queries_.clear();
  auto now = mux_->now();
  MuxClock::time_point next;
  if (!answers_.empty()) {
    if (!known_ || !sameAddresses(*known_, answers_)) {
      log_.info("server-reflexive address", {{"addresses", addressList(answers_)},
                                             {"was", known_ ? addressList(*known_) : std::string("unknown")}});
    }
    known_ = answers_;
    // Moves only when servers answered, so the maximum age counts from the last answer and not
    // from the last round.
    knownAt_ = now;
    next = now + opt_.refreshInterval;
  } else {
    // Nobody answered: what was learnt stays while it is recent (the
    // servers may be away for a moment, the mapping most likely is not).
    if (!known_ || known_->empty() || now - knownAt_ >= opt_.maxAge) known_.emplace();
    next = now + opt_.retryInterval;
  }
  // Taken out first, so each waiter runs once and the list being iterated cannot change under it.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w();
  if (again_) {
    again_ = false;
    startRound("again");
    return;
  }
  scheduleRefresh(next);
}

void ReflexiveAddressCache::scheduleRefresh(MuxClock::time_point at) {
  mux_->cancelTimer(refreshTimer_);
  std::weak_ptr<ReflexiveAddressCache> weak = weak_from_this();
  // The timer holds the cache weakly, so a pending refresh doesn't keep it alive.
  refreshTimer_ = mux_->addTimer(at, [weak] {
    if (auto self = weak.lock()) {
      self->refreshTimer_ = 0;
      self->startRound("refresh");
    }
  });
}

void ReflexiveAddressCache::scheduleInterfaceCheck() {
  std::weak_ptr<ReflexiveAddressCache> weak = weak_from_this();
  interfaceTimer_ = mux_->addTimer(opt_.interfaceCheck, [weak] {
    if (auto self = weak.lock()) {
      self->interfaceTimer_ = 0;
      if (!self->inRound_) self->resolver_->ask(false);  // a round looks them up itself
      // Rearmed even when the look-up was skipped, or the checks would stop after the first round
      // they met.
      self->scheduleInterfaceCheck();
    }
  });
}

}  // namespace ambrel::rtc
