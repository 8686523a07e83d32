/*
 * Builds a peer connection from an ICE agent, a DTLS transport and an SCTP transport and drives
 * them on the mux's loop thread. Public calls that touch the layers go there through runOnLoop().
 * The remote description makes DTLS and SCTP; a selected ICE pair starts DTLS, and a connected
 * DTLS starts SCTP. Incoming bytes climb the same way, from handleIceData() to DTLS to SCTP. Each
 * step ends in updateState(), which folds the layers' states into one. mu_ guards the
 * descriptions, states and callbacks that other threads use, and is released before a user's
 * callback runs.
 */
#include "rtc/peer_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/crypto.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"

namespace ambrel::rtc {

namespace {

// The MTU the kernel knows for the way to `to`: its route's interface (the
// loopback device's for an address of this machine), or less once path MTU
// discovery learned of a smaller link. 0 when it cannot say.
size_t routeMtu(const SocketAddress& to) {
  const int family = to.isV4() ? AF_INET : AF_INET6;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!to.toSockaddr(family, ss, len)) return 0;
  // A socket of its own, since connecting the mux's would tie it to one peer. connect() on UDP
  // sends nothing; it makes the kernel choose the route, which the MTU options need.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t mtuLen = sizeof mtu;
  const bool known = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                     (family == AF_INET ? ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &mtuLen)
                                        : ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &mtuLen)) == 0;
  ::close(fd);
  return known && mtu > 0 ? size_t(mtu) : 0;
}

// Runs one of the user's callbacks: what it throws is logged, and the
// connection's own work around the call (a teardown, a state change) goes on.
template <class F, class... A>
void callUser(const Logger& log, const char* which, F& fn, A&&... args) noexcept {
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    log.error("peer connection: a callback failed", {{"callback", which}, {"error", e.what()}});
  } catch (...) {
    log.error("peer connection: a callback failed", {{"callback", which}, {"error", "unknown exception"}});
  }
}

}  // namespace

// Takes off the IP header (20 or 40 bytes), the UDP header (8) and the DTLS overhead. With an MTU
// of 1500, IPv4 and an overhead of 37, that leaves 1500 - 65 = 1435, before the cap.
size_t largestSctpPacket(size_t routeMtu, bool ipv4, size_t dtlsOverhead) {
  const size_t headers = (ipv4 ? 20 : 40) + 8 + dtlsOverhead;
  // The sizes are unsigned, so a smaller MTU would wrap to a huge number. An unknown MTU, given as
  // 0, ends here too.
  if (routeMtu <= headers) return 0;
  return std::min(routeMtu - headers, SctpTransport::kMaxPacketSize);
}

const char* peerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "new";
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(std::shared_ptr<UdpMux> mux, Configuration config) {
  if (!mux || mux->closed()) return fail("new peer connection: the UDP socket is closed", ErrorKind::Closed);
  auto cert = DtlsCertificate::shared();
  if (!cert) return fail(cert.error().wrap("new peer connection"));
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(mux), std::move(config), *cert));
}

PeerConnection::PeerConnection(std::shared_ptr<UdpMux> mux, Configuration config,
                               std::shared_ptr<DtlsCertificate> cert)
    : mux_(std::move(mux)), config_(std::move(config)), cert_(std::move(cert)), log_(config_.log) {
  // A shared future, because several threads may wait in close() for the same teardown.
  teardownDone_ = teardownPromise_.get_future().share();
}

// The closer owns the transports and does not use this, which is gone by the time the task runs.
PeerConnection::~PeerConnection() {
  if (tornDown_) return;
  // Not closed: close the transports on the loop, where they live.
  auto closer = [sctp = std::move(sctp_), dtls = std::move(dtls_), agent = std::move(agent_)] {
    if (sctp) sctp->close();
    if (dtls) dtls->close();
    if (agent) agent->close();
  };
  // post() gets a copy, so the closer is still whole when a closed mux refuses it and it has to
  // run here.
  if (mux_->onLoopThread() || !mux_->post(closer)) closer();
}

// Runs f on the loop thread and waits for its result, which cannot be void. The caller must not
// hold a lock that f or another loop callback takes, mu_ included, or both sides wait forever.
template <class F>
auto PeerConnection::runOnLoop(F&& f) -> decltype(f()) {
  using R = decltype(f());
  // On the loop itself, waiting for a task would block the thread that has to run it.
  if (mux_->onLoopThread() || mux_->closed()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // f is captured by reference, which holds because this call does not return before the task has
  // run or been dropped.
  bool posted = mux_->post([promise, &f] {
    try {
      promise->set_value(f());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!posted) return f();
  try {
    // Rethrows what f threw. A task dropped unrun destroys the promise unset, which arrives here
    // as a future_error.
    return future.get();
  } catch (const std::future_error&) {
    // The loop stopped before running it: nothing else runs there any more.
    return f();
  }
}

Status PeerConnection::setRemoteDescription(std::string_view sdp) {
  // Parsed on the caller's thread, so a malformed description never reaches the loop.
  auto d = parseSdp(sdp);
  if (!d) return fail(d.error());
  return runOnLoop([&]() -> Status { return applyRemote(*d); });
}

// Loop thread only. Takes one remote description for the life of the connection, picks the DTLS
// role, hooks up the ICE callbacks, makes the upper layers and only then gives ICE the remote's
// credentials and candidates.
Status PeerConnection::applyRemote(const SessionDescription& d) {
  if (closing_ || tornDown_) return fail("peer connection is closed", ErrorKind::Closed);
  if (haveRemote_) return fail("remote description already set", ErrorKind::Invalid);
  bool dtlsClient;
  if (offerer_) {
    // Our offer said actpass, so the answer has to choose: passive makes us the client, otherwise
    // we are the server.
    if (d.setup == SetupRole::ActPass) return fail("sdp: an answer must not say a=setup:actpass", ErrorKind::Invalid);
    dtlsClient = d.setup == SetupRole::Passive;
  } else {
    // We answer actpass with active: we are the DTLS client.
    dtlsClient = d.setup != SetupRole::Active;
    // The answering side makes its agent here; the offering side made one in createOffer().
    agent_ = std::make_shared<IceAgent>(mux_, static_cast<const IceOptions&>(config_), IceRole::Controlled);
  }
  // Set after the role check but before the transports: an answer refused for its role may be
  // followed by another, while a failure further down is final.
  haveRemote_ = true;
  // The bounds check covers a description without a data section, whose index lies past the end.
  remoteOlderForm_ = d.dataSection < d.sections.size() && d.sections[d.dataSection].sctpmap;
  {
    std::lock_guard lock(mu_);
    remote_ = d;
  }
  // The connection owns the agent, so its callbacks hold it weakly; a strong reference would keep
  // both alive for good.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  agent_->onGatheringComplete([weak] {
    if (auto s = weak.lock()) s->handleGathered();
  });
  agent_->onStateChange([weak](IceState st) {
    if (auto s = weak.lock()) s->handleIceState(st);
  });
  agent_->onRemoteHeard([weak] {
    if (auto s = weak.lock()) s->handleHeard();
  });
  agent_->onSelected([weak](const SocketAddress&) {
    if (auto s = weak.lock()) s->handleSelected();
  });
  agent_->onData([weak](std::string_view data) {
    if (auto s = weak.lock()) s->handleIceData(data);
  });
  if (auto st = setupTransports(dtlsClient, d); !st) {
    // A layer that cannot be made ends the connection now: nobody waits for
    // a handshake that cannot happen.
    log_.warn("peer connection: transport not made", {{"error", st.error().message()}});
    transportFailed_ = true;
    updateState();
    // The user's callback inside updateState() may have closed the connection already. The
    // pointers are empty then and this does nothing.
    teardownTransports();
    return fail(st.error().wrap("set remote description"));
  }
  agent_->start();
  // A callback during start() may close the connection, which leaves agent_ null for the next
  // line.
  if (tornDown_) return fail("peer connection is closed", ErrorKind::Closed);
  agent_->setRemote(d.iceUfrag, d.icePwd, d.candidates);
  return ok();
}

// Makes DTLS first and SCTP over it, since each layer is given the way down through the one below;
// neither is started here. A failure at SCTP leaves dtls_ set, and applyRemote() takes it down.
Status PeerConnection::setupTransports(bool dtlsClient, const SessionDescription& remote) {
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  std::weak_ptr<IceAgent> weakAgent = agent_;
  // An error from this hook is returned just as if the layer itself could not be made.
  if (config_.transportFault) {
    if (auto st = config_.transportFault("dtls"); !st) return st;
  }
  auto dtls = DtlsTransport::create(
      cert_, mux_, dtlsClient, remote.fingerprint,
      [weakAgent](std::string_view d) {
        // Weak, so the layers do not own each other. Once the agent is gone, outgoing records are
        // dropped.
        if (auto a = weakAgent.lock()) (void)a->send(d);
      },
      log_);
  if (!dtls) return fail(dtls.error());
  dtls_ = std::move(*dtls);
  dtls_->onStateChange([weak](DtlsTransport::State st) {
    auto s = weak.lock();
    if (!s || s->tornDown_) return;
    switch (st) {
      case DtlsTransport::State::Connected: s->handleDtlsConnected(); break;
      case DtlsTransport::State::Failed:
        s->log_.debug("dtls ended", {{"reason", s->dtls_ ? s->dtls_->failureReason() : std::string()}});
        s->transportFailed_ = true;
        s->updateState();
        break;
      // Our own close does not come this way: teardownTransports() removes this callback before it
      // closes the layer.
      case DtlsTransport::State::Closed:  // by the peer
        s->remoteEnded_ = true;
        s->updateState();
        break;
      case DtlsTransport::State::New:
      case DtlsTransport::State::Connecting: break;
    }
  });
  dtls_->onData([weak](std::string_view record) {
    auto s = weak.lock();
    if (!s || s->tornDown_) return;
    // The local copy keeps the transport alive through receive(), even if a callback inside it
    // tears the connection down.
    if (auto sctp = s->sctp_) sctp->receive(record);
  });

  SctpTransport::Options so;
  // The same port that createAnswer() writes into the answer; the two have to agree.
  so.localPort = 5000;
  so.remotePort = remote.sctpPort;
  // Clamped, so that a limit too big for size_t does not wrap to a small one.
  so.maxMessageSize = remote.maxMessageSize > SIZE_MAX ? SIZE_MAX : size_t(remote.maxMessageSize);
  so.logger = log_;
  so.dtlsClient = dtlsClient;
  std::weak_ptr<DtlsTransport> weakDtls = dtls_;
  if (config_.transportFault) {
    if (auto st = config_.transportFault("sctp"); !st) return st;
  }
  auto sctp = SctpTransport::create(so, [weakDtls](std::string_view packet) {
    if (auto d = weakDtls.lock()) (void)d->send(packet);
  });
  if (!sctp) return fail(sctp.error());
  sctp_ = std::move(*sctp);
  sctp_->onDataChannel([weak](std::shared_ptr<DataChannel> ch) {
    if (auto s = weak.lock()) s->deliverChannel(std::move(ch));
  });
  std::weak_ptr<UdpMux> weakMux = mux_;
  sctp_->onStateChange([weak, weakMux](SctpTransport::State st) {
    // Only the ends count here: the connection becomes Connected by ICE and DTLS, without waiting
    // for SCTP.
    if (st != SctpTransport::State::Closed && st != SctpTransport::State::Failed) return;
    // May come from the SCTP timer thread: the state lives on the loop.
    auto mux = weakMux.lock();
    if (!mux) return;
    // The connection is locked only inside the task, so this thread never holds a reference that
    // could turn out to be the last. The mux is reached through its own weak pointer for the same
    // reason.
    mux->post([weak, st] {
      auto s = weak.lock();
      if (!s || s->tornDown_) return;
      if (st == SctpTransport::State::Failed) {
        s->transportFailed_ = true;
      } else {
        s->remoteEnded_ = true;
      }
      s->updateState();
    });
  });
  return ok();
}

// May be called again: the credentials and session ID stay as first made, while the candidates are
// those gathered by then.
Result<std::string> PeerConnection::createAnswer() {
  return runOnLoop([&]() -> Result<std::string> {
    if (closing_ || tornDown_) return fail("peer connection is closed", ErrorKind::Closed);
    if (!haveRemote_ || offerer_) return fail("create answer: no remote offer", ErrorKind::Invalid);
    // Both are null after applyRemote() failed to make a layer, although haveRemote_ is set.
    if (!agent_ || !dtls_) return fail("create answer: the connection failed", ErrorKind::Closed);
    {
      std::lock_guard lock(mu_);
      if (!local_) {
        LocalDescription l;
        l.iceUfrag = agent_->localUfrag();
        l.icePwd = agent_->localPwd();
        l.fingerprint = cert_->fingerprint();
        // States the role applyRemote() chose, so the answer and the transport cannot disagree.
        l.setup = dtls_->isClient() ? SetupRole::Active : SetupRole::Passive;
        l.sctpPort = 5000;
        l.maxMessageSize = SctpTransport::kLocalMaxMessageSize;
        l.sessionId = randomUint64(uint64_t(1) << 62);
        local_ = l;
      }
    }
    return localDescription();
  });
}

// Makes the ICE agent and starts gathering before anything is known of the peer. The callbacks for
// state, selection and data are set in applyRemote(), where the layers they drive are made.
Result<std::string> PeerConnection::createOffer() {
  return runOnLoop([&]() -> Result<std::string> {
    if (closing_ || tornDown_) return fail("peer connection is closed", ErrorKind::Closed);
    if (haveRemote_ || offerer_) return fail("create offer: descriptions already set", ErrorKind::Invalid);
    offerer_ = true;
    agent_ = std::make_shared<IceAgent>(mux_, static_cast<const IceOptions&>(config_), IceRole::Controlling);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    agent_->onGatheringComplete([weak] {
      if (auto s = weak.lock()) s->handleGathered();
    });
    agent_->onRemoteHeard([weak] {
      if (auto s = weak.lock()) s->handleHeard();
    });
    {
      std::lock_guard lock(mu_);
      LocalDescription l;
      l.iceUfrag = agent_->localUfrag();
      l.icePwd = agent_->localPwd();
      l.fingerprint = cert_->fingerprint();
      // Leaves the choice of DTLS role to the answer; no DTLS transport exists until it comes.
      l.setup = SetupRole::ActPass;
      l.maxMessageSize = SctpTransport::kLocalMaxMessageSize;
      l.sessionId = randomUint64(uint64_t(1) << 62);
      local_ = l;
    }
    // Started after local_ is stored, so a gathering callback that asks for the description finds
    // it.
    agent_->start();
    return localDescription();
  });
}

// Writes the text anew at each call, with the agent's candidates as they are now, so a later call
// may return more. Empty before an offer or answer was created.
std::string PeerConnection::localDescription() const {
  auto self = const_cast<PeerConnection*>(this);
  return self->runOnLoop([&]() -> std::string {
    // Taken inside the task and not around runOnLoop(): a caller holding it while waiting would
    // block the loop.
    std::lock_guard lock(mu_);
    if (!local_) return {};
    LocalDescription l = *local_;
    // After a teardown there is no agent and the text carries no candidates, as local_ is stored
    // without them.
    if (agent_) {
      l.candidates = agent_->localCandidates();
      l.endOfCandidates = agent_->gatheringComplete();
    }
    if (offerer_) return writeOffer(l);
    return remote_ ? writeAnswer(*remote_, l) : std::string();
  });
}

bool PeerConnection::gatheringComplete() const {
  std::lock_guard lock(mu_);
  return gatheringDone_;
}

// Told once. If gathering is over already, fn runs here on the caller's thread; the check and the
// store share one lock, so the end of gathering cannot slip between them.
void PeerConnection::onGatheringComplete(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!gatheringDone_) {
      onGathered_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void PeerConnection::handleGathered() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    gatheringDone_ = true;
    cb = std::move(onGathered_);
    // A moved-from std::function may still hold something, so it is emptied by hand.
    onGathered_ = nullptr;
  }
  if (cb && !closing_) callUser(log_, "gathering complete", cb);
}

// The same one-time hand-over as handleGathered(): flag and callback change under one lock, and
// the call comes after it.
void PeerConnection::handleHeard() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    heard_ = true;
    cb = std::move(onHeard_);
    onHeard_ = nullptr;
  }
  if (cb && !closing_) callUser(log_, "remote heard", cb);
}

void PeerConnection::onRemoteHeard(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Once the remote was heard, fn is called at once below instead of being stored for an event
    // that has passed.
    if (!heard_) {
      onHeard_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void PeerConnection::onIceConnectionStateChange(std::function<void(IceConnectionState)> fn) {
  std::lock_guard lock(mu_);
  onIceState_ = std::move(fn);
}

// Hears changes from now on; the current state is not repeated to a new callback.
void PeerConnection::onConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lock(mu_);
  onState_ = std::move(fn);
}

// Channels that came before a handler was set were queued by deliverChannel(). They are handed
// over here in order of arrival, on the caller's thread; a null handler leaves the queue alone.
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard lock(mu_);
    onDataChannel_ = fn;
    if (fn) pending.swap(pendingChannels_);
  }
  for (auto& ch : pending) fn(ch);
}

void PeerConnection::deliverChannel(std::shared_ptr<DataChannel> ch) {
  std::function<void(std::shared_ptr<DataChannel>)> cb;
  {
    std::lock_guard lock(mu_);
    // Checked under mu_ before queueing; once close() has begun, new channels are dropped.
    if (closing_) return;
    if (!onDataChannel_) {
      pendingChannels_.push_back(std::move(ch));
      return;
    }
    cb = onDataChannel_;
  }
  callUser(log_, "data channel", cb, std::move(ch));
}

Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(DataChannelInit init) {
  return runOnLoop([&]() -> Result<std::shared_ptr<DataChannel>> {
    if (closing_ || tornDown_) return fail("peer connection is closed", ErrorKind::Closed);
    // sctp_ exists from the remote description on, so a channel may be asked for before the
    // handshakes are done.
    if (!sctp_) return fail("create data channel: no remote description yet", ErrorKind::Invalid);
    return sctp_->createDataChannel(std::move(init));
  });
}

IceConnectionState PeerConnection::iceConnectionState() const {
  std::lock_guard lock(mu_);
  return closing_ ? IceConnectionState::Closed : iceState_;
}

// Says Closed as soon as close() has begun, even if the teardown on the loop has yet to write
// state_.
PeerConnectionState PeerConnection::connectionState() const {
  std::lock_guard lock(mu_);
  return closing_ ? PeerConnectionState::Closed : state_;
}

std::optional<SocketAddress> PeerConnection::selectedRemoteAddress() const {
  std::lock_guard lock(mu_);
  return selected_;
}

uint16_t PeerConnection::localPort() const { return mux_->port(); }

size_t PeerConnection::sctpPacketSize() {
  return runOnLoop([&]() -> size_t {
    // 0 stands for no SCTP transport, or one that has not started.
    return sctp_ && sctp_->state() != SctpTransport::State::New ? sctp_->packetSize() : 0;
  });
}

std::optional<SctpTransport::Stats> PeerConnection::sctpStats() {
  return runOnLoop([&]() -> std::optional<SctpTransport::Stats> {
    if (!sctp_ || sctp_->state() == SctpTransport::State::New) return std::nullopt;
    return sctp_->stats();
  });
}

void PeerConnection::handleIceState(IceState st) {
  if (tornDown_) return;
  std::function<void(IceConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    iceState_ = st;
    cb = onIceState_;
  }
  // The ICE callback comes before the connection's. It may close the connection; updateState()
  // then finds state_ already Closed and returns.
  if (cb && !closing_) callUser(log_, "ice state", cb, st);
  updateState();
}

void PeerConnection::handleSelected() {
  if (tornDown_ || !agent_) return;
  {
    std::lock_guard lock(mu_);
    selected_ = agent_->selectedRemote();
  }
  // Only the first selected pair starts DTLS; a later one just updates the address above.
  if (auto dtls = dtls_; dtls && dtls->state() == DtlsTransport::State::New) {
    // A lost handshake flight is sent again after twice the path's round
    // trip (at least 50 ms) rather than OpenSSL's whole second.
    if (auto rtt = agent_->shortestRoundTrip()) {
      // A round trip of 30.2 ms is rounded up to 31 and gives 62 ms; one of 10 ms gives 20 and is
      // raised to 50.
      dtls->setInitialRetransmitTimeout(std::max(std::chrono::milliseconds(50),
                                                 2 * std::chrono::ceil<std::chrono::milliseconds>(*rtt)));
    }
    dtls->start();
  }
  updateState();
}

// Gives SCTP the measured round trip and a packet size to try before starting it, then works out
// the connection's state.
void PeerConnection::handleDtlsConnected() {
  dtlsConnected_ = true;
  if (auto sctp = sctp_) {
    if (auto agent = agent_) {
      if (auto rtt = agent->shortestRoundTrip()) sctp->setPathRoundTrip(*rtt);
    }
    // Larger SCTP packets where the way there and the peer take them. A
    // peer of the older form would read the padded probe in two pieces and
    // stay a record behind from then on.
    if (auto to = selectedRemoteAddress(); to && !remoteOlderForm_ && config_.tryLargerSctpPackets) {
      sctp->tryPacketSize(largestSctpPacket(routeMtu(*to), to->isV4(), dtls_->recordOverhead()));
    }
    sctp->start();
  }
  updateState();
}

void PeerConnection::handleIceData(std::string_view data) {
  if (tornDown_ || data.empty()) return;
  // Unsigned, because a plain char of 128 or more could be negative.
  uint8_t b = uint8_t(data[0]);
  // First bytes 20 to 63 are the range set aside for DTLS when protocols share a port: a handshake
  // record starts with 22, application data with 23. Anything else is dropped.
  if (b >= 20 && b <= 63) {
    if (auto dtls = dtls_) dtls->receive(data);
  }
}

// Works out the connection's state from the layers' and tells the user if it changed. The order of
// the tests is the priority: our own teardown, then a failure, then the peer's end, then the state
// of the path.
void PeerConnection::updateState() {
  IceState ice;
  {
    std::lock_guard lock(mu_);
    ice = iceState_;
  }
  PeerConnectionState next;
  if (tornDown_) {
    next = PeerConnectionState::Closed;
  } else if (ice == IceState::Failed || transportFailed_) {
    next = PeerConnectionState::Failed;
  } else if (remoteEnded_) {
    next = PeerConnectionState::Closed;
  } else if (ice == IceState::Disconnected) {
    // Both are needed: with ICE completed and the DTLS handshake still going, the state is
    // Connecting.
    next = PeerConnectionState::Disconnected;
  } else if (dtlsConnected_ && (ice == IceState::Connected || ice == IceState::Completed)) {
    next = PeerConnectionState::Connected;
  } else if (ice == IceState::New && (!dtls_ || dtls_->state() == DtlsTransport::State::New)) {
    next = PeerConnectionState::New;
  } else {
    next = PeerConnectionState::Connecting;
  }
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    // Closed is final, and Failed can only turn into Closed: an ICE path that recovers after a
    // failed DTLS does not bring the connection back.
    if (state_ == next || state_ == PeerConnectionState::Closed) return;
    if (state_ == PeerConnectionState::Failed && next != PeerConnectionState::Closed) return;
    state_ = next;
    cb = onState_;
  }
  // Once close() has begun the user hears of nothing but Closed.
  if (cb && (!closing_ || next == PeerConnectionState::Closed)) callUser(log_, "connection state", cb, next);
  if (next == PeerConnectionState::Failed || (next == PeerConnectionState::Closed && !tornDown_)) {
    log_.debug("peer connection ended", {{"state", peerConnectionStateName(next)}});
  }
}

// The first caller brings the teardown to the loop and waits for it; others only wait. On the loop
// thread nobody waits, since the teardown may need that very thread.
void PeerConnection::close() {
  if (closing_.exchange(true)) {
    // Someone else is closing: wait for it too, unless that would block the loop.
    if (!mux_->onLoopThread()) teardownDone_.wait();
    return;
  }
  std::shared_ptr<PeerConnection> self;
  try {
    // Throws once the last reference is gone, as it is inside the destructor.
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return;  // being destroyed: the destructor closes the transports
  }
  if (mux_->onLoopThread()) {
    teardown();
    return;
  }
  // The teardown runs on the loop; if the loop has stopped and drops the task
  // unrun, its holder runs it wherever it is dropped.
  struct Holder {
    std::shared_ptr<PeerConnection> pc;
    ~Holder() {
      if (pc) pc->teardown();  // no-op once it ran
    }
  };
  // Only the task holds it, so it is released on the loop (or, when posting
  // fails, right here).
  auto holder = std::make_shared<Holder>();
  holder->pc = std::move(self);
  // The lambda takes the only reference to the holder, so a refused post() destroys it and runs
  // the teardown on this thread before the wait below.
  mux_->post([holder = std::move(holder)] { holder->pc->teardown(); });
  teardownDone_.wait();
}

void PeerConnection::teardownTransports() {
  // Moved out first, so a callback that comes back in during the closing finds no layers and
  // cannot close them twice.
  auto sctp = std::move(sctp_);
  auto dtls = std::move(dtls_);
  auto agent = std::move(agent_);
  // The connection's own state tells the end: the layers' Closed, which
  // their close() says, is not wanted.
  if (sctp) sctp->onStateChange(nullptr);
  if (dtls) dtls->onStateChange(nullptr);
  if (agent) agent->onStateChange(nullptr);
  // Top layer first: whatever a layer sends as it closes still finds those below it open.
  if (sctp) sctp->close();
  if (dtls) dtls->close();
  if (agent) agent->close();
  // The SCTP transport's destructor waits for its callbacks on other threads;
  // it goes later, from a task of its own, so nobody waiting for this close
  // can block it.
  if (sctp && mux_->onLoopThread()) mux_->post([sctp] {});
}

void PeerConnection::teardown() {
  // The task and its holder both call this. A second pass would also set the promise twice, which
  // throws.
  if (tornDown_) return;
  // Set before the layers close, so what they still report is ignored by the handlers that check
  // it.
  tornDown_ = true;
  teardownTransports();
  std::function<void(IceConnectionState)> iceCb;
  std::function<void(PeerConnectionState)> stateCb;
  std::function<void()> gathered;
  std::function<void(std::shared_ptr<DataChannel>)> channelCb;
  bool iceChanged = false, stateChanged = false;
  {
    std::lock_guard lock(mu_);
    iceChanged = iceState_ != IceConnectionState::Closed;
    // False when the peer's end was already told as Closed, so the user does not hear it twice.
    stateChanged = state_ != PeerConnectionState::Closed;
    iceState_ = IceConnectionState::Closed;
    state_ = PeerConnectionState::Closed;
    // Taken out even if not called: user callbacks often hold the connection itself, and dropping
    // them breaks that cycle. As locals they are destroyed after mu_ is released.
    iceCb = std::move(onIceState_);
    stateCb = std::move(onState_);
    gathered = std::move(onGathered_);
    channelCb = std::move(onDataChannel_);
    onIceState_ = nullptr;
    onState_ = nullptr;
    onGathered_ = nullptr;
    onDataChannel_ = nullptr;
    pendingChannels_.clear();
  }
  if (iceChanged && iceCb) callUser(log_, "ice state", iceCb, IceConnectionState::Closed);
  if (stateChanged && stateCb) callUser(log_, "connection state", stateCb, PeerConnectionState::Closed);
  // Set last, so close() returns on other threads only after the final callbacks have run.
  teardownPromise_.set_value();
}

}  // namespace ambrel::rtc
