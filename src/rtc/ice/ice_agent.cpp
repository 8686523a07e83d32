/*
 * Establishes and maintains one peer-to-peer UDP path over a mux-owned socket that other
 * connections may share. start() gathers local addresses, from interfaces, options and STUN
 * servers, while setRemote() supplies the remote's credentials and addresses, from which the pairs
 * to test are built. From then on two entries drive everything: tick(), re-armed through
 * schedule(), sends and times out checks, and receive() hands STUN messages to handleRequest() and
 * handleResponse(), which both end in select() when a pair works. sendTo_ is the one field guarded
 * by mu_, so send() and selectedRemote() don't depend on the mux's loop; the rest is unlocked and
 * belongs on that loop. Callbacks and state changes may close the agent, so closed_ is tested
 * again after them.
 */
#include "rtc/ice/ice_agent.h"

#include "rtc/ice/reflexive_address_cache.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/address.h"
#include "net/url.h"

namespace ambrel::rtc {

using namespace std::chrono_literals;

namespace {

// Type preferences fill the top byte of a priority, so a host address outranks a peer-reflexive
// one, which outranks a server-reflexive one, whatever their local preferences.
constexpr uint32_t kTypeHost = 126;
constexpr uint32_t kTypePrflx = 110;
constexpr uint32_t kTypeSrflx = 100;
// With a first timeout of 100 ms that doubles up to kMaxRto, a check goes out at about 0, 100,
// 300, 700, 1500, 3100 and 4700 ms, and tick() gives up at about 6300 ms.
constexpr int kMaxCheckAttempts = 7;
constexpr auto kMaxRto = 1600ms;
constexpr auto kPacing = 20ms;
constexpr size_t kMaxPairs = 64;

// The low byte 255 is 256 minus component 1, the one component used here. For a host with local
// preference 65535 this gives 126 * 2^24 + 65535 * 256 + 255 = 2130706431. Other methods get the
// local preference back with (priority >> 8) & 0xffff, so the layout must stay as it is.
uint32_t candidatePriority(uint32_t typePref, uint32_t localPref) {
  return (typePref << 24) | ((localPref & 0xffff) << 8) | 255;
}

}  // namespace

// Sends one request from a throwaway socket of its own, so that refused() can later tell a dead
// server from a slow one without waiting for the query's deadline.
IceAgent::RefusalProbe::RefusalProbe(const SocketAddress& server, std::string_view request) {
  const int family = server.isV4() ? AF_INET : AF_INET6;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!server.toSockaddr(family, ss, len)) return;
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // Connecting the UDP socket makes the kernel report ICMP errors for this server as an error of a
  // later recv(); an unconnected socket would normally not show them.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::send(fd_, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    reset();
  }
}

IceAgent::RefusalProbe& IceAgent::RefusalProbe::operator=(RefusalProbe&& o) noexcept {
  // On self-assignment reset() would close the very descriptor that is to be kept. Setting the
  // source to -1 leaves one owner to close it.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void IceAgent::RefusalProbe::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Polls without blocking and yields true at most once, because any conclusive result closes the
// socket and later calls then return false.
bool IceAgent::RefusalProbe::refused() {
  if (fd_ < 0) return false;
  // Only the arrival of a reply matters, so one longer than the buffer may be cut off.
  char buf[64];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // Evaluated before reset(), since close() may overwrite errno.
  const bool refusal = n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH);
  reset();  // answered (the server is there), refused, or no use any more
  return refusal;
}

const char* iceStateName(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Completed: return "completed";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
  }
  return "new";
}

// A port is optional: without one, the default held by StunServerAddress stays. "example.org:3479"
// gives host "example.org" and port 3479, "[::1]" gives host "::1", and "example.org:0" is
// rejected.
std::optional<StunServerAddress> parseStunUrl(std::string_view url) {
  // "stun:host[:port]", "stun://host[:port]" or a bare "host[:port]"; a
  // query is ignored; a bare IPv6 address without brackets is a host.
  std::string text(trimSpace(url));
  if (!(text.size() >= 5 && equalFold(std::string_view(text).substr(0, 5), "stun:"))) text = "stun:" + text;
  auto u = parseURL(text);
  if (!u) return std::nullopt;
  std::string_view hostport = u->hasAuthority ? std::string_view(u->host) : std::string_view(u->path);
  if (hostport.empty() || !u->userinfo.empty()) return std::nullopt;
  StunServerAddress out;
  std::string_view portText;
  // Exactly one colon separates a host from a port. More than one without brackets, as the three
  // in "2001:db8::1", means an IPv6 address, which must not be split.
  if (hostport.front() == '[' || std::count(hostport.begin(), hostport.end(), ':') == 1) {
    if (hostport.front() == '[' && hostport.back() == ']') {
      out.host = std::string(hostport.substr(1, hostport.size() - 2));
    } else {
      auto hp = splitHostPort(hostport);
      if (!hp) return std::nullopt;
      out.host = hp->host;
      long long p = 0;
      if (!parseInt64(hp->port, p) || p < 1 || p > 65535) return std::nullopt;
      out.port = uint16_t(p);
    }
  } else {
    out.host = std::string(hostport);  // a host name, or a bare IPv6 address
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (out.host.empty() || out.host.size() > 253) return std::nullopt;
  for (char c : out.host) {
    // Where char is signed, bytes from 0x80 up compare as negative, so they are rejected here too.
    if (c <= ' ' || c == '/' || c == '@' || c == '[' || c == ']') return std::nullopt;
  }
  return out;
}

// Can block in getaddrinfo() for seconds, so start() calls it for host names on a separate thread.
// Failure gives an empty list.
std::vector<SocketAddress> resolveStunServer(const StunServerAddress& server, bool ipv6) {
  if (auto numeric = SocketAddress::parse(server.host, server.port)) {
    // An IPv6 literal is of no use to an IPv4-only socket, and a lookup would not change that.
    if (!numeric->isV4() && !ipv6) return {};
    return {*numeric};
  }
  std::vector<SocketAddress> found;
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &res) != 0) return found;
  bool haveV4 = false, haveV6 = false;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    auto a = SocketAddress::fromSockaddr(r->ai_addr, r->ai_addrlen);
    if (!a) continue;
    // Keeps the first address of each family, so a name with many records leads to two queries at
    // most.
    bool& have = a->isV4() ? haveV4 : haveV6;
    if (have) continue;
    have = true;
    found.push_back(*a);
  }
  freeaddrinfo(res);
  return found;
}

// Lists usable addresses without duplicates and with port 0; the caller fills in the port. Order
// matters, since gatherHost() gives earlier addresses a higher priority.
std::vector<SocketAddress> interfaceAddresses(bool includeLoopback, bool ipv6) {
  std::vector<SocketAddress> others, loopbacks;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs() can return entries with no address at all, for example for an interface that
    // has none assigned.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && !(fam == AF_INET6 && ipv6)) continue;
    auto a = SocketAddress::fromSockaddr(i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (!a || a->isLinkLocal() || a->isUnspecified()) continue;
    auto& into = (a->isLoopback() || (i->ifa_flags & IFF_LOOPBACK)) ? loopbacks : others;
    if (std::find(into.begin(), into.end(), *a) == into.end()) into.push_back(*a);
  }
  freeifaddrs(list);
  // IPv4 first: it is what most visitors reach.
  std::stable_sort(others.begin(), others.end(), [](const auto& x, const auto& y) { return x.isV4() && !y.isV4(); });
  // Loopback addresses go last, and are used even when not asked for if the machine has nothing
  // else.
  if (includeLoopback || others.empty()) others.insert(others.end(), loopbacks.begin(), loopbacks.end());
  return others;
}

// log_ reads opt_ because the parameter has been moved from by then, which requires opt_ to be
// declared before log_ in the class. Registration with the mux waits for start(), as
// weak_from_this() does not work inside a constructor.
IceAgent::IceAgent(std::shared_ptr<UdpMux> mux, IceOptions options, IceRole role)
    : mux_(std::move(mux)),
      opt_(std::move(options)),
      log_(opt_.log),
      role_(role),
      ufrag_(randomIceUfrag()),
      pwd_(randomIcePwd()) {
  randomBytes(&tieBreaker_, sizeof tieBreaker_);
}

// Detaches from the mux as close() does, but publishes no state change, since observers could no
// longer use the agent.
IceAgent::~IceAgent() {
  if (!closed_) {
    closed_ = true;
    mux_->cancelTimer(timer_);
    mux_->unregister(this);
  }
}

void IceAgent::close() {
  if (closed_) return;
  // Set first, so that a call coming back in from one of the steps below returns early.
  closed_ = true;
  mux_->cancelTimer(timer_);
  timer_ = 0;
  mux_->unregister(this);
  for (auto& q : stunQueries_) q.probe.reset();
  {
    std::lock_guard lock(mu_);
    sendTo_.reset();
  }
  // Bypasses setState(), which would refuse to leave Failed; closing must still end in Closed from
  // there.
  state_.set(IceState::Closed);
}

std::optional<SocketAddress> IceAgent::selectedRemote() const {
  std::lock_guard lock(mu_);
  return sendTo_;
}

// Holds the lock just long enough to copy the address, so a slow socket call does not hold up the
// loop in select() or receive().
Status IceAgent::send(std::string_view data) {
  std::optional<SocketAddress> to;
  {
    std::lock_guard lock(mu_);
    to = sendTo_;
  }
  if (!to) return fail("ice: no connection yet", ErrorKind::Closed);
  return mux_->sendTo(data, *to);
}

// Runs once. Host addresses must come first: startStun() and addReflexive() drop an address whose
// family has no host address yet.
void IceAgent::start() {
  if (started_ || closed_) return;
  started_ = true;
  mux_->registerUfrag(ufrag_, weak_from_this());
  gatherDeadline_ = mux_->now() + opt_.gatheringTimeout;
  gatherHost();

  auto deadline = mux_->now() + opt_.stunTimeout;
  // The cached mapping is used only if it came from the same list of servers as this connection's
  // options; otherwise the agent queries its own.
  if (opt_.reflexive && !opt_.stunServers.empty() && opt_.reflexive->servers() == opt_.stunServers) {
    // The socket's mapping is the same for every connection on it: take it
    // from the cache, waiting only while the cache has none yet.
    usesCache_ = true;
    if (auto known = opt_.reflexive->current()) {
      for (const auto& a : *known) addReflexive(a);
    } else {
      waitingCache_ = true;
      cacheDeadline_ = deadline;
      std::weak_ptr<IceAgent> weak = weak_from_this();
      opt_.reflexive->whenSettled([weak] {
        if (auto self = weak.lock()) self->cacheSettled();
      });
    }
    checkGatheringDone();
    schedule(0ms);
    return;
  }
  for (const auto& url : opt_.stunServers) {
    auto s = parseStunUrl(url);
    if (!s) {
      log_.warn("ignoring unusable STUN server", {{"server", url}});
      continue;
    }
    if (auto numeric = SocketAddress::parse(s->host, s->port)) {
      startStun(*numeric, deadline);
      continue;
    }
    // Host names are resolved off the loop; the answer comes back as a task.
    pendingResolves_++;
    // Weak pointers keep a slow lookup from prolonging the life of the agent or the mux. If either
    // is gone when the lookup ends, its result is dropped. The deadline was fixed before the
    // lookup, so time spent resolving counts against it.
    std::weak_ptr<IceAgent> weak = weak_from_this();
    std::weak_ptr<UdpMux> weakMux = mux_;
    bool v6 = mux_->dualStack();
    std::thread([weak, weakMux, server = *s, v6, deadline] {
      std::vector<SocketAddress> found = resolveStunServer(server, v6);
      if (auto mux = weakMux.lock()) {
        mux->post([weak, found, deadline] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          // The queries must exist before resolveDone() lowers the count, or gathering could be
          // declared finished with the answers still to come.
          for (const auto& a : found) self->startStun(a, deadline);
          self->resolveDone(1);
        });
      }
    }).detach();
  }
  // With no query, lookup or cache wait outstanding, gathering ends here and onGathered_ runs
  // inside start().
  checkGatheringDone();
  schedule(0ms);
}

void IceAgent::gatherHost() {
  std::vector<SocketAddress> addrs;
  if (!opt_.hostAddresses.empty()) {
    for (const auto& h : opt_.hostAddresses) {
      if (auto a = SocketAddress::parse(h, 0)) addrs.push_back(*a);
    }
  } else {
    addrs = interfaceAddresses(opt_.includeLoopback, mux_->dualStack());
  }
  // Counts down so that list order becomes priority order: the first host gets 2130706431, the
  // second 2130706175.
  uint32_t localPref = 65535;
  for (auto a : addrs) {
    if (!a.isV4() && !mux_->dualStack()) continue;
    a.setPort(mux_->port());
    IceCandidate c;
    c.foundation = std::to_string(local_.size() + 1);
    c.transport = "udp";
    c.priority = candidatePriority(kTypeHost, localPref);
    c.address = a.ip();
    c.port = a.port();
    c.type = "host";
    // The first address of each family serves as the base for that family's reflexive candidates
    // and as the source of its local preference in checks.
    if (a.isV4() && !hostV4_) {
      hostV4_ = a;
      hostPrioV4_ = c.priority;
    } else if (!a.isV4() && !hostV6_) {
      hostV6_ = a;
      hostPrioV6_ = c.priority;
    }
    addLocal(std::move(c));
    if (localPref > 1) localPref--;
  }
  // A configured external address is offered as server-reflexive with the mux's own port, so it
  // relies on the port being forwarded unchanged.
  if (!opt_.externalIp.empty()) {
    if (auto ext = SocketAddress::parse(opt_.externalIp, mux_->port())) {
      IceCandidate c;
      c.foundation = std::to_string(local_.size() + 1);
      c.transport = "udp";
      c.priority = candidatePriority(kTypeSrflx, 65535);
      c.address = ext->ip();
      c.port = ext->port();
      c.type = "srflx";
      const auto& base = ext->isV4() ? hostV4_ : hostV6_;
      // With no host address of that family, the wildcard address stands in as the related
      // address.
      c.relatedAddress = base ? base->ip() : (ext->isV4() ? "0.0.0.0" : "::");
      c.relatedPort = mux_->port();
      addLocal(std::move(c));
    } else {
      log_.warn("ignoring unusable external address", {{"address", opt_.externalIp}});
    }
  }
}

// The first entry for an address and port wins. Without NAT a STUN server reports the host address
// itself, and that answer then adds nothing to the host candidate already there.
void IceAgent::addLocal(IceCandidate c) {
  for (const auto& l : local_) {
    if (l.address == c.address && l.port == c.port) return;
  }
  local_.push_back(std::move(c));
}

void IceAgent::startStun(const SocketAddress& server, TimePoint deadline) {
  if (!server.isV4() && !mux_->dualStack()) return;
  // Without a host address of that family there is nothing for the server to
  // map (and often no route): don't wait for it.
  if (!(server.isV4() ? hostV4_ : hostV6_)) return;
  StunQuery q;
  q.server = server;
  q.tid = stun::newTransactionId();
  q.deadline = deadline;
  q.nextSend = mux_->now();
  // The probe has a transaction id of its own and its answer goes to its own socket, so it cannot
  // be taken for the answer to the real query, which must travel through the mux's socket to learn
  // that socket's mapping.
  q.probe = RefusalProbe(server, stun::Builder(stun::kBindingRequest, stun::newTransactionId()).finish({}, false));
  // Answers from a STUN server carry no username, so the mux needs the transaction id to route
  // them to this agent.
  mux_->registerTransaction(q.tid, weak_from_this());
  stunQueries_.push_back(std::move(q));
  schedule(0ms);
}

void IceAgent::cacheSettled() {
  // After the wait has timed out in tick(), a late settlement is ignored.
  if (!waitingCache_ || closed_) return;
  waitingCache_ = false;
  if (auto known = opt_.reflexive->current()) {
    for (const auto& a : *known) addReflexive(a);
  }
  checkGatheringDone();
}

void IceAgent::addReflexive(const SocketAddress& mapped) {
  if (!(mapped.isV4() ? hostV4_ : hostV6_)) return;  // no base of that family here
  IceCandidate c;
  c.foundation = std::to_string(local_.size() + 1);
  c.transport = "udp";
  const auto& base = mapped.isV4() ? hostV4_ : hostV6_;
  // Takes the local preference out of the base's priority, so reflexive candidates rank in the
  // order of their bases: 2130706431 >> 8, masked to 16 bits, is 65535.
  uint32_t baseLocalPref = ((mapped.isV4() ? hostPrioV4_ : hostPrioV6_) >> 8) & 0xffff;
  c.priority = candidatePriority(kTypeSrflx, baseLocalPref ? baseLocalPref : 65535);
  c.address = mapped.ip();
  c.port = mapped.port();
  c.type = "srflx";
  c.relatedAddress = base->ip();
  c.relatedPort = mux_->port();
  addLocal(std::move(c));
}

void IceAgent::resolveDone(size_t count) {
  // A lookup that ends after tick() has zeroed the count takes it below zero, which has no effect
  // because gatheringDone_ is set by then.
  pendingResolves_ -= int(count);
  checkGatheringDone();
}

// Called after each event that may end gathering, and reports it once. onGathered_ may close the
// agent, so code running after this call has to allow for that.
void IceAgent::checkGatheringDone() {
  if (gatheringDone_ || closed_) return;
  if (pendingResolves_ > 0 || waitingCache_) return;
  for (const auto& q : stunQueries_) {
    if (!q.done) return;
  }
  gatheringDone_ = true;
  if (onGathered_) onGathered_();
}

// May be called again with further candidates. The credentials are stored before anything is
// scheduled, since checks are built and answers verified with them. Only a call in state New
// starts the clock for the overall failure timeout.
void IceAgent::setRemote(const std::string& ufrag, const std::string& pwd, const std::vector<IceCandidate>& candidates) {
  if (closed_) return;
  remoteUfrag_ = ufrag;
  remotePwd_ = pwd;
  haveRemote_ = true;
  for (const auto& c : candidates) addRemoteCandidate(c);
  if (state_.get() == IceState::New) {
    checkingSince_ = mux_->now();
    setState(IceState::Checking);
  }
  schedule(0ms);
}

void IceAgent::addRemoteCandidate(const IceCandidate& c) {
  if (closed_ || c.transport != "udp" || c.component != 1 || c.port == 0) return;
  auto addr = SocketAddress::parse(c.address, c.port);
  if (!addr) {
    // mDNS names (….local) and other host names are not resolved: the remote's
    // own checks reach us anyway and teach us its address.
    log_.debug("skipping remote candidate", {{"address", c.address}});
    return;
  }
  if (addr->isUnspecified() || addr->isLinkLocal()) return;
  // The address may already be known from the remote's own check, which carries a lower
  // peer-reflexive priority; the larger value wins, so a repeat cannot lower it.
  if (Pair* p = findPair(*addr)) {
    p->remotePriority = std::max(p->remotePriority, c.priority);
    return;
  }
  addRemote(*addr, c.priority);
  schedule(0ms);
}

// There is a single local socket, so a pair is identified by its remote address alone. Pairs are
// appended and not removed, which keeps the indices in selected_, triggered_ and pairByTid_ valid.
// Pointers and references are not: push_back() may move the pairs.
void IceAgent::addRemote(const SocketAddress& addr, uint32_t priority) {
  if (!addr.isV4() && !mux_->dualStack()) return;
  if (pairs_.size() >= kMaxPairs) return;
  Pair p;
  p.remote = addr;
  p.remotePriority = priority;
  pairs_.push_back(p);
}

IceAgent::Pair* IceAgent::findPair(const SocketAddress& addr) {
  for (auto& p : pairs_) {
    if (p.remote == addr) return &p;
  }
  return nullptr;
}

uint32_t IceAgent::localPriorityFor(const SocketAddress& remote) const {
  uint32_t p = remote.isV4() ? hostPrioV4_ : hostPrioV6_;
  // Zero means no host address of that family; the lowest usable local preference then applies.
  return p ? p : candidatePriority(kTypeHost, 1);
}

// Both ends get the same value for a pair because g is the controlling side's priority on either
// end. With g = 5 and d = 3 the result is 3 * 2^32 + 10 + 1 = 12884901899. The operands are 64
// bits wide so that the shift does not lose the smaller priority.
uint64_t IceAgent::pairPriority(const Pair& p) const {
  uint64_t local = localPriorityFor(p.remote);
  uint64_t remote = p.remotePriority;
  uint64_t g = role_ == IceRole::Controlling ? local : remote;
  uint64_t d = role_ == IceRole::Controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Starts a new check if none is in flight, otherwise resends the current one under the same
// transaction id. To force a fresh check, callers clear inFlight first. The pair must be an
// element of pairs_, since its index is worked out from its address.
void IceAgent::sendCheck(Pair& p) {
  if (!p.inFlight) {
    p.tid = stun::newTransactionId();
    p.inFlight = true;
    p.attempts = 0;
    p.rto = 100ms;
    pairByTid_[stun::transactionKey(p.tid)] = size_t(&p - pairs_.data());
    mux_->registerTransaction(p.tid, weak_from_this());
    // A pair that already works keeps that state while a nominating check is out on it.
    if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  }
  uint32_t localPref = (localPriorityFor(p.remote) >> 8) & 0xffff;
  stun::Builder b(stun::kBindingRequest, p.tid);
  // The receiver's fragment comes first, which is the part handleRequest() compares with its own.
  // The message is signed with the remote's password for the same reason: the receiver verifies
  // with its own.
  b.add(stun::kUsername, remoteUfrag_ + ":" + ufrag_);
  // This is the priority the remote should give our address if it learns it from this check, hence
  // the peer-reflexive type: 1862270975 for local preference 65535.
  b.addU32(stun::kPriority, candidatePriority(kTypePrflx, localPref));
  if (role_ == IceRole::Controlling) {
    b.addU64(stun::kIceControlling, tieBreaker_);
    if (p.useCandidate) b.addFlag(stun::kUseCandidate);
  } else {
    b.addU64(stun::kIceControlled, tieBreaker_);
  }
  auto sent = mux_->sendTo(b.finish(remotePwd_, true), p.remote);
  (void)sent;  // an unreachable candidate simply never answers
  p.attempts++;
  p.sentAt = mux_->now();
  p.nextSend = p.sentAt + p.rto;
  p.rto = std::min<std::chrono::milliseconds>(p.rto * 2, kMaxRto);
}

void IceAgent::receive(std::string_view data, const SocketAddress& from) {
  if (closed_) return;
  if (stun::looksLikeStun(data)) {
    auto m = stun::parse(data);
    if (!m) return;
    switch (m->messageClass()) {
      case stun::MessageClass::Request: handleRequest(*m, from); break;
      case stun::MessageClass::Success:
      case stun::MessageClass::Error: handleResponse(*m, from); break;
      case stun::MessageClass::Indication: noteReceived(from); break;
    }
    return;
  }
  // Before a pair is selected, data from the remote gives send() somewhere to reply; select()
  // later replaces this address.
  if (!selected_) {
    std::lock_guard lock(mu_);
    sendTo_ = from;
  }
  noteReceived(from);
  if (closed_) return;
  if (onData_) onData_(data);
}

// Signed with our own password, because the remote used that same password to sign its request.
void IceAgent::sendError(const stun::Message& req, const SocketAddress& to, int code, std::string_view reason) {
  auto msg = stun::Builder(stun::kBindingError, req.transactionId()).addErrorCode(code, reason).finish(pwd_, true);
  (void)mux_->sendTo(msg, to);
}

// Answers a remote's check and learns from it. Username and integrity are tested before any state
// changes, and a message that fails is dropped without a reply.
void IceAgent::handleRequest(const stun::Message& m, const SocketAddress& from) {
  if (m.method() != 1) return;
  auto user = m.username();
  if (!user) return;
  auto colon = user->find(':');
  if (colon == std::string_view::npos || user->substr(0, colon) != ufrag_) return;
  // A check can arrive before the remote's description; until then its half of the username cannot
  // be compared and is accepted.
  if (haveRemote_ && user->substr(colon + 1) != remoteUfrag_) return;
  if (!m.checkIntegrity(pwd_)) return;
  if (!from.isV4() && !mux_->dualStack()) return;
  // Only a source that is (or now becomes) one of our pairs is answered and
  // routed here: past the pair limit a check is dropped, so checks from many
  // forged sources cannot fill the socket's routes. An address routed to
  // another connection stays with it: a check of ours could not take a
  // visitor's traffic from its own visit.
  Pair* p = findPair(from);
  if (!p && pairs_.size() >= kMaxPairs) return;
  if (!mux_->registerAddress(from, weak_from_this())) {
    log_.debug("ignoring check from an address of another connection", {{"from", from.toString()}});
    return;
  }
  if (!p) {
    addRemote(from, m.priority().value_or(0));  // peer-reflexive
    // Looked up again because adding may move the pairs, and because addRemote() may have refused
    // the address.
    p = findPair(from);
    if (!p) return;
  }

  // Role conflicts (RFC 8445 section 7.3.1.1).
  if (role_ == IceRole::Controlled && m.iceControlled()) {
    // The side with the larger tie-breaker ends up controlling. If both are controlled and ours is
    // 9 against 5, we switch and go on to answer; with 3 against 5 we reply 487 and the remote
    // switches. If both are controlling, 9 against 5 sends the 487 and 3 against 5 makes us
    // controlled.
    if (tieBreaker_ >= *m.iceControlled()) {
      role_ = IceRole::Controlling;
    } else {
      sendError(m, from, 487, "Role Conflict");
      return;
    }
  } else if (role_ == IceRole::Controlling && m.iceControlling()) {
    if (tieBreaker_ >= *m.iceControlling()) {
      sendError(m, from, 487, "Role Conflict");
      return;
    }
    role_ = IceRole::Controlled;
  }

  auto resp = stun::Builder(stun::kBindingSuccess, m.transactionId()).addXorMappedAddress(from).finish(pwd_, true);
  (void)mux_->sendTo(resp, from);

  size_t idx = size_t(p - pairs_.data());
  p->checkedByRemote = true;
  heard();
  if (closed_) return;
  noteReceived(from);
  if (closed_) return;
  if (m.useCandidate() && role_ == IceRole::Controlled) {
    // The nomination is remembered even if our own check has not succeeded yet; handleResponse()
    // then selects the pair when the answer arrives.
    p->nominated = true;
    if (p->state == PairState::Succeeded) {
      select(*p);
      return;
    }
  }
  if (role_ == IceRole::Controlled && !selected_ && p->state == PairState::Succeeded) {
    // Works both ways, and the remote has our description: use it now,
    // before the nomination (see handleResponse).
    select(*p);
    return;
  }
  // Once the nominated pair works, the other pairs are done with: only a
  // pair the controlling side nominates anew is checked again.
  if (p->state != PairState::Succeeded && p->inFlight && (!nominationDone_ || p->nominated) &&
      mux_->now() - p->sentAt >= kPacing) {
    // A check of ours is still out on this pair, its next sending perhaps
    // hundreds of milliseconds away (we checked before the remote had our
    // description, and it did not answer then): the remote has just shown it
    // can reach us, so check again now (RFC 8445 7.3.1.4). An answer to the
    // earlier sending still counts.
    p->inFlight = false;
    // With inFlight cleared this takes a new transaction id and restarts the timeout at 100 ms.
    // The older id stays in pairByTid_, which is how a late answer still finds the pair.
    sendCheck(*p);
    return;
  }
  if (p->state != PairState::Succeeded && !p->inFlight && (!nominationDone_ || p->nominated)) {
    // This also revives a pair that had failed. Its index is queued once, and tick() serves the
    // queue ahead of ordinary checks.
    p->state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), idx) == triggered_.end()) triggered_.push_back(idx);
    schedule(0ms);
  }
}

// Matches an answer by transaction id against keepalives, then pair checks, then STUN server
// queries. For the first two, integrity is verified before the entry is erased, so an answer that
// fails leaves the transaction open for the genuine one.
void IceAgent::handleResponse(const stun::Message& m, const SocketAddress& from) {
  std::string key = stun::transactionKey(m.transactionId());

  if (auto c = consentTids_.find(key); c != consentTids_.end()) {
    if (!m.checkIntegrity(remotePwd_)) return;
    consentTids_.erase(c);
    mux_->unregisterTransaction(m.transactionId());
    if (m.messageClass() == stun::MessageClass::Success) noteReceived(from);
    return;
  }

  if (auto it = pairByTid_.find(key); it != pairByTid_.end()) {
    if (!m.checkIntegrity(remotePwd_)) return;
    size_t idx = it->second;
    pairByTid_.erase(it);
    mux_->unregisterTransaction(m.transactionId());
    Pair& p = pairs_[idx];
    p.inFlight = false;
    // An answer from an address other than the one checked means the path is not symmetric, so the
    // pair is not usable.
    if (from != p.remote) {
      if (p.state != PairState::Succeeded) p.state = PairState::Failed;
      return;
    }
    if (m.messageClass() == stun::MessageClass::Error) {
      auto ec = m.errorCode();
      // The remote claims our role. Switch and queue the pair again; as inFlight is now false, the
      // retry gets a new transaction id.
      if (ec && ec->first == 487) {
        role_ = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
        p.state = PairState::Waiting;
        triggered_.push_back(idx);
        schedule(0ms);
      } else if (p.state != PairState::Succeeded) {
        p.state = PairState::Failed;
      }
      maybeComplete();
      return;
    }
    if (!mux_->registerAddress(from, weak_from_this())) {
      // The address is another connection's: unusable for this one.
      if (p.state != PairState::Succeeded) p.state = PairState::Failed;
      maybeComplete();
      return;
    }
    p.state = PairState::Succeeded;
    if (usesCache_) {
      // Where the remote sees us: an address that is none of our candidates
      // may mean the socket's mapping moved.
      if (auto seen = m.mappedAddress()) {
        // Compares parsed addresses, not text, so different spellings of one IPv6 address still
        // match.
        bool ours = std::any_of(local_.begin(), local_.end(), [&](const IceCandidate& c) {
          return c.port == seen->port() && SocketAddress::parse(c.address, c.port) == seen;
        });
        if (!ours) opt_.reflexive->hint(*seen);
      }
    }
    heard();
    if (closed_) return;
    if (p.attempts == 1 && p.tid == m.transactionId()) {  // a resent check's answer could be to either sending
      // The id must match as well, because sentAt belongs to the newest check: an answer to one
      // that handleRequest() replaced would give too short a time.
      auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(mux_->now() - p.sentAt);
      if (!minRtt_ || rtt < *minRtt_) minRtt_ = rtt;
    }
    noteReceived(from);
    if (closed_) return;
    if (role_ == IceRole::Controlled) {
      // The nominated pair, or, while there is none, the first pair shown to
      // work both ways: the layers above start on it at once instead of a
      // round trip later when the nomination arrives (the controlling side
      // nominates with a check of its own once its first check worked). A
      // pair nominated later takes over.
      if ((p.nominated && (!selected_ || *selected_ != idx)) || (!selected_ && p.checkedByRemote)) select(p);
    } else if (p.useCandidate) {
      if (!selected_ || *selected_ != idx) select(p);
    } else if (!selected_) {
      // The controlling side nominates the first pair that works, and one at a time. That takes a
      // second check carrying the nomination flag, and the pair is selected once that check is
      // answered.
      bool nominating = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& x) { return x.useCandidate; });
      if (!nominating) {
        p.useCandidate = true;
        sendCheck(p);
      }
    }
    maybeComplete();
    return;
  }

  for (auto& q : stunQueries_) {
    if (q.done || q.tid != m.transactionId()) continue;
    q.done = true;
    q.probe.reset();
    mux_->unregisterTransaction(q.tid);
    if (m.messageClass() == stun::MessageClass::Success) {
      // An error answer ends the query too, just without adding a candidate.
      if (auto mapped = m.mappedAddress()) addReflexive(*mapped);
    }
    checkGatheringDone();
    return;
  }
}

void IceAgent::heard() {
  if (heard_) return;
  // Set before the callback runs, so a nested call does nothing. Moving the callback into a local
  // also frees what it captured once it has run.
  heard_ = true;
  if (auto fn = std::move(onHeard_)) fn();
}

// Counts only traffic from the selected pair's address as a sign of life, so packets on another
// pair cannot hide a dead path. This also brings a Disconnected agent back.
void IceAgent::noteReceived(const SocketAddress& from) {
  if (!selected_ || pairs_[*selected_].remote != from) return;
  lastReceived_ = mux_->now();
  if (state_.get() == IceState::Disconnected) setState(checksComplete() ? IceState::Completed : IceState::Connected);
}

// Can run twice for one pair: first when it is used early, again when it is nominated. The second
// call settles the nomination and may complete the agent, but does not repeat onSelected_ or
// restart the silence clock.
void IceAgent::select(Pair& p) {
  size_t idx = size_t(&p - pairs_.data());
  const bool same = selected_ && *selected_ == idx;
  if (!same) {
    selected_ = idx;
    {
      std::lock_guard lock(mu_);
      sendTo_ = p.remote;
    }
    (void)mux_->registerAddress(p.remote, weak_from_this());  // ours already: a check or its answer came from it
    lastReceived_ = mux_->now();
    nextKeepalive_ = lastReceived_ + opt_.keepaliveInterval;
  }
  const bool nominated = role_ == IceRole::Controlled ? p.nominated : p.useCandidate;
  if (nominated && p.state == PairState::Succeeded) finishNomination(idx);
  // Copied because the state change below runs outside code, after which p may no longer be valid.
  SocketAddress remote = p.remote;
  if (state_.get() != IceState::Connected && state_.get() != IceState::Completed) setState(IceState::Connected);
  if (closed_) return;
  maybeComplete();
  if (closed_ || same) return;
  if (onSelected_) onSelected_(remote);
  schedule(0ms);
}

void IceAgent::finishNomination(size_t idx) {
  nominationDone_ = true;
  // RFC 8445 section 8.1.2: with a nominated pair that works, waiting pairs
  // are dropped and checks on pairs of lower priority stop; checks on pairs
  // of higher priority may still finish.
  const uint64_t prio = pairPriority(pairs_[idx]);
  std::vector<size_t> keep;
  for (size_t t : triggered_) {
    // Queued pairs the remote has itself nominated stay, as they may still take over from this
    // one.
    if (t < pairs_.size() && pairs_[t].nominated && t != idx) keep.push_back(t);
  }
  triggered_.swap(keep);
  for (size_t i = 0; i < pairs_.size(); i++) {
    Pair& q = pairs_[i];
    if (i == idx || q.state == PairState::Succeeded || q.nominated) continue;
    if (q.state == PairState::Waiting) {
      q.state = PairState::Failed;
    } else if (q.inFlight && pairPriority(q) < prio) {
      q.inFlight = false;
      // Forgetting the id means a late answer to the stopped check no longer finds the pair.
      pairByTid_.erase(stun::transactionKey(q.tid));
      mux_->unregisterTransaction(q.tid);
      q.state = PairState::Failed;
    }
  }
}

// Complete means the selected pair is nominated and works, nothing is queued, and no check is in
// flight on another pair either.
bool IceAgent::checksComplete() const {
  if (!nominationDone_ || !selected_) return false;
  const Pair& sp = pairs_[*selected_];
  const bool nominated = role_ == IceRole::Controlled ? sp.nominated : sp.useCandidate;
  if (!nominated || sp.state != PairState::Succeeded) return false;
  if (!triggered_.empty()) return false;
  return std::none_of(pairs_.begin(), pairs_.end(), [](const Pair& q) { return q.inFlight; });
}

void IceAgent::maybeComplete() {
  if (state_.get() == IceState::Connected && checksComplete()) setState(IceState::Completed);
}

void IceAgent::setState(IceState s) {
  // Failed and Closed are final.
  state_.set(s, [](IceState now) { return now != IceState::Failed && now != IceState::Closed; });
}

// Keeps a single timer, at the earliest time asked for. If one is due in 250 ms, a request for 20
// ms replaces it; if one is due in 5 ms, it stays. Requests before start() are dropped, which
// loses nothing because start() schedules a tick itself.
void IceAgent::schedule(std::chrono::milliseconds after) {
  if (closed_ || !started_) return;
  auto at = mux_->now() + after;
  if (timer_ != 0 && timerAt_ <= at) return;
  mux_->cancelTimer(timer_);
  timerAt_ = at;
  std::weak_ptr<IceAgent> weak = weak_from_this();
  timer_ = mux_->addTimer(at, [weak] {
    if (auto self = weak.lock()) {
      // Cleared before tick(), or schedule() would take the timer that has just fired for one
      // still pending and set no new one.
      self->timer_ = 0;
      self->tick();
    }
  });
}

// Does the timed work in order: STUN queries, gathering limits, resends, one new check, then
// liveness of the selected pair. busy records whether something needs the short interval next
// time.
void IceAgent::tick() {
  if (closed_) return;
  auto now = mux_->now();
  bool busy = false;

  // STUN servers.
  for (auto& q : stunQueries_) {
    if (q.done) continue;
    if (now >= q.deadline) {
      q.done = true;
      q.probe.reset();
      mux_->unregisterTransaction(q.tid);
      log_.debug("STUN server did not answer", {{"server", q.server.toString()}});
      continue;
    }
    // No reset of the probe is needed here, since refused() closes its socket when it reports a
    // refusal.
    if (q.probe.refused()) {
      q.done = true;
      mux_->unregisterTransaction(q.tid);
      log_.debug("STUN server refused", {{"server", q.server.toString()}});
      continue;
    }
    busy = true;
    if (now >= q.nextSend) {
      // Resent under the same id, so an answer to an earlier sending also completes the query.
      if (!mux_->sendTo(stun::Builder(stun::kBindingRequest, q.tid).finish({}, false), q.server)) {
        // No route to it (say, IPv6 without connectivity): it won't answer.
        q.done = true;
        q.probe.reset();
        mux_->unregisterTransaction(q.tid);
        continue;
      }
      q.nextSend = now + q.rto;
      q.rto = std::min<std::chrono::milliseconds>(q.rto * 2, kMaxRto);
    }
  }
  if (waitingCache_) {
    if (now >= cacheDeadline_) {
      waitingCache_ = false;
      log_.debug("STUN servers did not answer in time");
    } else {
      busy = true;
    }
  }
  // The overall limit overrides queries, lookups and the cache wait alike, so checkGatheringDone()
  // below is sure to finish with the candidates found so far.
  if (!gatheringDone_ && now >= gatherDeadline_) {
    waitingCache_ = false;
    for (auto& q : stunQueries_) {
      q.done = true;
      q.probe.reset();
    }
    pendingResolves_ = 0;
  }
  checkGatheringDone();
  if (closed_) return;

  if (haveRemote_ && state_.get() != IceState::Failed) {
    // Retransmissions.
    for (auto& p : pairs_) {
      if (!p.inFlight || now < p.nextSend) continue;
      if (p.attempts >= kMaxCheckAttempts) {
        p.inFlight = false;
        // Both registrations go, or an answer arriving after the pair was given up would still be
        // routed and matched.
        pairByTid_.erase(stun::transactionKey(p.tid));
        mux_->unregisterTransaction(p.tid);
        if (p.state != PairState::Succeeded) p.state = PairState::Failed;
        continue;
      }
      sendCheck(p);
    }
    // One new check per pacing interval: triggered ones first.
    Pair* next = nullptr;
    // Entries whose pair already has a check out are discarded, as that check will settle them.
    while (!triggered_.empty() && !next) {
      size_t idx = triggered_.front();
      triggered_.erase(triggered_.begin());
      if (idx < pairs_.size() && !pairs_[idx].inFlight) next = &pairs_[idx];
    }
    // Ordinary checks go by highest pair priority and stop once a pair is selected; triggered ones
    // continue.
    if (!next && !selected_) {
      for (auto& p : pairs_) {
        if (p.state == PairState::Waiting && !p.inFlight && (!next || pairPriority(p) > pairPriority(*next))) next = &p;
      }
    }
    if (next) sendCheck(*next);
    for (const auto& p : pairs_) {
      if (p.inFlight || (p.state == PairState::Waiting && !selected_)) busy = true;
    }
    if (!triggered_.empty()) busy = true;

    // Consent and liveness on the selected pair.
    if (selected_) {
      Pair& sp = pairs_[*selected_];
      if (now >= nextKeepalive_) {
        auto tid = stun::newTransactionId();
        // Keepalives have their own table, so their answers refresh liveness without touching the
        // pair's state or round-trip time.
        consentTids_[stun::transactionKey(tid)] = 1;
        if (consentTids_.size() > 32) consentTids_.clear();
        mux_->registerTransaction(tid, weak_from_this());
        stun::Builder b(stun::kBindingRequest, tid);
        b.add(stun::kUsername, remoteUfrag_ + ":" + ufrag_);
        b.addU32(stun::kPriority, candidatePriority(kTypePrflx, (localPriorityFor(sp.remote) >> 8) & 0xffff));
        if (role_ == IceRole::Controlling) {
          b.addU64(stun::kIceControlling, tieBreaker_);
          b.addFlag(stun::kUseCandidate);
        } else {
          b.addU64(stun::kIceControlled, tieBreaker_);
        }
        (void)mux_->sendTo(b.finish(remotePwd_, true), sp.remote);
        nextKeepalive_ = now + opt_.keepaliveInterval;
      }
      auto silent = now - lastReceived_;
      // Tested before the shorter disconnect case, so a long enough silence leads straight to
      // Failed.
      if (silent >= opt_.failedTimeout) {
        setState(IceState::Failed);
      } else if (silent >= opt_.disconnectedTimeout &&
                 (state_.get() == IceState::Connected || state_.get() == IceState::Completed)) {
        setState(IceState::Disconnected);
      }
    } else if (state_.get() == IceState::Checking && now - checkingSince_ >= opt_.failedTimeout) {
      setState(IceState::Failed);
    }
    if (closed_) return;
  }

  // Failed is final, so the timer is not set again and ticking ends here.
  if (state_.get() == IceState::Failed) return;
  maybeComplete();  // checks that ran out of retransmissions above
  if (closed_) return;
  // While idle, keepalives and timeouts are noticed up to about 250 ms late; with work pending,
  // the next tick follows in 20 ms.
  schedule(busy ? kPacing : std::chrono::milliseconds(250));
}

}  // namespace ambrel::rtc
