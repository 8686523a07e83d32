#include "rtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include <usrsctp.h>

#include "base/crypto.h"
#include "base/error.h"
#include "rtc/sctp/chunk_filter.h"
#include "rtc/sctp/dcep.h"
#include "rtc/sctp/message_assembler.h"
#include "rtc/sctp/sctp_packet.h"
#include "rtc/sctp/sctp_core.h"
#include "rtc/sctp/sctp_runtime.h"

#if defined(__SANITIZE_THREAD__)
// usrsctp is not built for ThreadSanitizer. Its own locks order sending
// against packet input, but the copies it makes inside the association
// (mbuf chains shared between the two paths) are reported as races of the
// library's memcpy calls. Only those library frames are silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "race:m_copydata\n"
         "race:sctp_add_pad_tombuf\n";
}
#endif

namespace ambrel::rtc {

namespace detail {

namespace {

// usrsctp calls our send callback once at least this much room is free.
constexpr uint32_t kSendThreshold = kMinSendLimit / 4;

// Closed and Failed are final.
bool notFinal(SctpTransport::State now) {
  return now != SctpTransport::State::Closed && now != SctpTransport::State::Failed;
}

// usrsctp's view of the association and its primary path; nullopt when it
// cannot tell.
std::optional<struct sctp_status> statusOf(struct socket* sock) {
  struct sctp_status st {};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return std::nullopt;
  return st;
}

// Whether the status carries a measured round trip. usrsctp reports the
// smoothed round trip in whole milliseconds: below one it reads 0, and so it
// does before the first measurement, when the RTO still has its initial
// value (a measurement brings it down towards its minimum).
bool rttMeasured(const struct sctp_status& st) {
  return st.sstat_primary.spinfo_srtt > 0 || st.sstat_primary.spinfo_rto < kRtoInitialMs;
}

struct sockaddr_conn connAddress(uintptr_t id, uint16_t port) {
  struct sockaddr_conn a {};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

// ---- SctpCore --------------------------------------------------------------

SctpCore::SctpCore(SctpTransport::Options options, SendDown sendDown)
    : opts_(std::move(options)),
      sendDown_(std::move(sendDown)),
      log_(opts_.logger),
      trial_(opts_.localPort, opts_.remotePort) {
  size_t remoteMax = opts_.maxMessageSize == 0 ? SctpTransport::kMaxSendMessageSize : opts_.maxMessageSize;
  maxSend_ = std::min(remoteMax, SctpTransport::kMaxSendMessageSize);
  maxOutStreams_ = kStreams;
}

SctpCore::~SctpCore() = default;

Status SctpCore::open() {
  Runtime& rt = Runtime::get();
  id_ = rt.add(shared_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &receiveTrampoline, &sendSpaceTrampoline, kSendThreshold,
                         reinterpret_cast<void*>(id_));
  if (sock_ == nullptr) return fail(errnoError(errno, "new SCTP socket"));
  auto setopt = [&](int level, int name, const void* v, socklen_t len, const char* what) {
    if (usrsctp_setsockopt(sock_, level, name, v, len) != 0) {
      log_.warn("SCTP socket option refused", {{"option", what}, {"error", errnoText(errno)}});
    }
  };
  usrsctp_set_non_blocking(sock_, 1);
  struct linger lin {1, 0};  // closing sends ABORT at once instead of lingering
  setopt(SOL_SOCKET, SO_LINGER, &lin, sizeof lin, "SO_LINGER");
  int sndbuf = kSendBuffer, rcvbuf = kRecvBuffer;
  setopt(SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf, "SO_SNDBUF");
  setopt(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf, "SO_RCVBUF");
  // usrsctp starts handing over an unfinished message once this much of it
  // is in (or half the receive buffer, whichever is less): only messages
  // larger than we accept are ever delivered in pieces.
  uint32_t pdPoint = kPartialDeliveryPoint;
  setopt(IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &pdPoint, sizeof pdPoint, "SCTP_PARTIAL_DELIVERY_POINT");
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  setopt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "SCTP_ENABLE_STREAM_RESET");
  int one = 1;
  setopt(IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one, "SCTP_NODELAY");
  setopt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one, "SCTP_RECVRCVINFO");
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  setopt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG");
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kMtu;
  setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "SCTP_PEER_ADDR_PARAMS");
  if (opts_.minRetransmitTimeout.count() > 0) {
    struct sctp_rtoinfo rto {};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_min = uint32_t(opts_.minRetransmitTimeout.count());
    rto.srto_max = std::max<uint32_t>(rto.srto_min, kRtoMaxMs);
    setopt(IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto, "SCTP_RTOINFO");
  }
  // Not SCTP_SEND_FAILED_EVENT: usrsctp delivers those for unsent data while
  // aborting, from under a lock it then re-takes in the wrong order (a
  // deadlock against its timer or input path), and we have no use for them.
  const uint16_t events[] = {SCTP_ASSOC_CHANGE,   SCTP_PEER_ADDR_CHANGE,   SCTP_REMOTE_ERROR,
                             SCTP_SHUTDOWN_EVENT, SCTP_SENDER_DRY_EVENT,   SCTP_STREAM_RESET_EVENT,
                             SCTP_STREAM_CHANGE_EVENT};
  for (uint16_t e : events) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = e;
    ev.se_on = 1;
    setopt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "SCTP_EVENT");
  }
  auto local = connAddress(id_, opts_.localPort);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    return fail(errnoError(errno, "bind SCTP socket"));
  }
  return ok();
}

void SctpCore::scheduleDrain(std::shared_ptr<DataChannel> ch) {
  if (tls.scopeDepth > 0) {
    // One entry per run of events of the same channel is enough.
    if (!tls.deferred.empty() && tls.deferred.back().channel == ch) return;
    tls.deferred.push_back(Deferred{std::move(ch), nullptr});
    return;
  }
  // A caller outside the stack (a handler installed, a channel closed after
  // its transport went away): deliver on the SCTP thread.
  std::deque<Deferred> work;
  work.push_back(Deferred{std::move(ch), nullptr});
  runDeferredOnTimerThread(std::move(work));
}

void SctpCore::drainChannel(DataChannel& ch) { ch.drain(); }

void SctpCore::deferCallback(std::function<void()> fn) {
  if (tls.callbackDepth > 0 && tls.scopeDepth > 0) {
    // Inside usrsctp (and under our I/O lock): later, once the scope ends.
    tls.deferred.push_back(Deferred{nullptr, std::move(fn)});
    return;
  }
  fn();
}

bool SctpCore::enter() {
  if (!gate_.enter()) return false;
  tls.entered.push_back(this);
  return true;
}

void SctpCore::leave() {
  auto it = std::find(tls.entered.rbegin(), tls.entered.rend(), this);
  if (it != tls.entered.rend()) tls.entered.erase(std::next(it).base());
  gate_.leave();
}

void SctpCore::kill() {
  // The ABORT of close() may still wait here when we are destroyed from a
  // callback: the remote should hear it.
  flushOut();
  // Calls of ours further up this thread's stack cannot finish while we
  // wait; every other thread's can.
  const int mine = static_cast<int>(std::count(tls.entered.begin(), tls.entered.end(), this));
  if (!gate_.shut(mine)) return;
  // Packets another thread was flushing when we died (say, the ABORT of
  // close() queued behind its batch): that thread hands them back; send them
  // now, while sendDown may still be called (from inside our own sendDown
  // nothing more goes out).
  std::vector<std::string> rest = out_.takeRest();
  for (auto& p : rest) {
    try {
      sendDown_(p);
    } catch (...) {
    }
  }
  Runtime::get().remove(id_);
  {
    std::lock_guard l(mu_);
    onDataChannel_ = nullptr;
    unannounced_.clear();
  }
  state_.onChange(nullptr);
  struct socket* s = sock_;
  uintptr_t id = id_;
  auto finish = [s, id] {
    if (s) usrsctp_close(s);
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
  };
  if (tls.callbackDepth > 0) {
    // Closing the socket from inside one of its callbacks is not safe.
    Runtime::get().post([finish, keep = shared_from_this()] { finish(); });
  } else {
    finish();
  }
}

void SctpCore::onOutput(const void* buf, size_t len) {
  trial_.noteOutgoing({static_cast<const char*>(buf), len});
  out_.push(std::string(static_cast<const char*>(buf), len));
}

bool SctpCore::hasOutput() { return !out_.empty(); }

void SctpCore::flushOut() {
  out_.flush(
      // Being destroyed: kill() sends what is left (our ABORT among it).
      [this] { return enter(); },
      [this](const std::string& p) {
        try {
          if (auto tsn = sctp::highestTsn(p); tsn && tail_.sent(p, *tsn, std::chrono::steady_clock::now())) {
            // A tail waits where none did: the timer thread may be asleep
            // for longer than its wait.
            if (auto at = tail_.dueAt(fit_.minRtt())) Runtime::get().hurry(*at);
          }
          sendDown_(p);
        } catch (const std::exception& e) {
          log_.warn("sending SCTP packet failed", {{"error", e.what()}});
        } catch (...) {
        }
      },
      [this] { leave(); });
}

void SctpCore::tailProbeTick(std::chrono::steady_clock::time_point now) {
  if (state() != State::Connected) return;
  auto copy = tail_.due(now, fit_.minRtt());
  if (!copy) return;
  // Out with the next flush, in turn with usrsctp's own packets.
  out_.push(std::move(*copy));
}

std::chrono::steady_clock::time_point SctpCore::nextTick(std::chrono::steady_clock::time_point now) const {
  // The trial's probes wait 40 ms and more for their answers; a send-buffer
  // change waits for a pump to end.
  if (trial_.holdsData() || fit_.pending()) return now + std::chrono::milliseconds(10);
  // Only a live association probes its tail (tailProbeTick).
  if (state() != State::Connected) return std::chrono::steady_clock::time_point::max();
  return tail_.dueAt(fit_.minRtt()).value_or(std::chrono::steady_clock::time_point::max());
}

void SctpCore::start() {
  if (started_.load()) return;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  if (!enter()) return;
  // Told before the connect and with no lock held: before anything the
  // connect brings about.
  tell(state_.change(State::Connecting, [](State now) { return now == State::New; }));
  LayerState<State>::Change failed;
  {
    // Serialised with receive(): no packet reaches usrsctp before our
    // connect, or the remote's INIT would be answered with an ABORT.
    std::lock_guard io(ioMu_);
    if (!started_.load()) {
      if (const size_t size = trial_.size()) {
        // usrsctp raises no MTU once an association has it, so the
        // association starts with the larger one; no data goes out (pump()
        // holds it) until the probe has either confirmed it or put the base
        // MTU back.
        struct sctp_paddrparams pp {};
        pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
        pp.spp_flags = SPP_PMTUD_DISABLE;
        pp.spp_pathmtu = uint32_t(size - kCommonHeader);
        if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) == 0) {
          trial_.begin(static_cast<uint32_t>(randomUint64(uint64_t{1} << 32)));
        } else {
          log_.warn("SCTP refused a larger path MTU", {{"error", errnoText(errno)}});
        }
      }
      auto remote = connAddress(id_, opts_.remotePort);
      int rc = usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
      if (rc != 0 && errno != EINPROGRESS) {
        log_.warn("SCTP connect failed", {{"error", errnoText(errno)}});
        failed = state_.change(State::Failed, notFinal);
      }
      started_.store(true);
    }
  }
  tell(std::move(failed));
  leave();
}

void SctpCore::receive(std::string_view packet) {
  if (!started_.load()) start();  // the remote was quicker: connect too (simultaneous INIT)
  {
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  if (!enter()) return;
  tail_.heard(sctp::cumulativeAck(packet), std::chrono::steady_clock::now());
  bool answered = false;
  const auto stripped = trial_.strip(packet, answered);
  if (answered) {
    // Act on it on the SCTP thread now rather than at its next tick.
    Runtime::get().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->probeTick(std::chrono::steady_clock::now());
    });
  }
  if (stripped) packet = *stripped;
  std::string filtered;
  sctp::ChunkFilterReport report;
  packet = sctp::filterIncoming(packet, filtered, report);
  if (report.forwardTsn) noteHostile("FORWARD-TSN from a peer offered no partial reliability");
  if (report.addStreams) noteHostile("request to add outgoing streams");
  if (report.malformed) noteHostile("malformed SCTP packet");
  if (!packet.empty()) {
    std::lock_guard io(ioMu_);
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  }
  leave();
}

void SctpCore::tryPacketSize(size_t size) {
  std::lock_guard io(ioMu_);  // not once start() has begun the association
  if (started_.load()) return;
  trial_.setSize(size, SctpTransport::kMaxPacketSize);
}

void SctpCore::probeTick(std::chrono::steady_clock::time_point now) {
  if (!trial_.holdsData() || state() != State::Connected || !enter()) return;
  const auto action = trial_.tick(now, [this]() -> std::optional<uint32_t> {
    if (auto st = statusOf(sock_); st && rttMeasured(*st)) return st->sstat_primary.spinfo_srtt;
    return std::nullopt;
  });
  switch (action.kind) {
    case PacketSizeTrial::Action::None: break;
    case PacketSizeTrial::Action::Send: out_.push(action.probe); break;
    case PacketSizeTrial::Action::Confirm:
      log_.debug("larger SCTP packets pass", {{"size", trial_.size()}});
      break;
    case PacketSizeTrial::Action::GiveUp: {
      // Back to the base MTU before any data goes out.
      struct sctp_paddrparams pp {};
      struct sockaddr_conn all {};  // no address: every path of the association
      all.sconn_family = AF_CONN;
      std::memcpy(&pp.spp_address, &all, sizeof all);
      pp.spp_flags = SPP_PMTUD_DISABLE;
      pp.spp_pathmtu = kMtu;
      if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) != 0) {
        // Then the association cannot be trusted with data: end it.
        log_.warn("SCTP refused the base path MTU", {{"error", errnoText(errno)}});
        leave();
        close();
        return;
      }
      trial_.gaveUp();
      log_.debug("larger SCTP packets do not pass", {{"size", trial_.size()}});
      break;
    }
  }
  leave();
  // What waited for the outcome.
  if (action.kind == PacketSizeTrial::Action::Confirm || action.kind == PacketSizeTrial::Action::GiveUp) pump();
}

size_t SctpCore::packetSize() const { return trial_.packetSize(); }

void SctpCore::setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard l(mu_);
    onDataChannel_ = fn;
    if (fn) pending.swap(unannounced_);
  }
  if (pending.empty() || !enter()) return;
  for (auto& ch : pending) {
    try {
      fn(ch);
    } catch (...) {
      log_.error("data channel handler failed", {{"label", ch->label()}});
    }
  }
  leave();
}

void SctpCore::setOnStateChange(std::function<void(State)> fn) { state_.onChange(std::move(fn)); }

SctpCore::State SctpCore::state() const { return state_.get(); }

size_t SctpCore::channelCount() const {
  std::lock_guard l(mu_);
  return channels_.size();
}

void SctpCore::setState(State s) { tell(state_.change(s, notFinal)); }

void SctpCore::tell(LayerState<State>::Change change) {
  if (!change.hasCallback()) return;
  deferCallback([self = shared_from_this(), change = std::move(change)] {
    if (!self->enter()) return;  // destroyed meanwhile: no more callbacks
    try {
      change();
    } catch (...) {
      self->log_.error("SCTP state handler failed");
    }
    self->leave();
  });
}

Result<std::shared_ptr<DataChannel>> SctpCore::createChannel(DataChannelInit init) {
  if (init.maxRetransmits >= 0 || init.maxPacketLifeTimeMs >= 0) {
    return fail("data channels are reliable: no retransmission or lifetime limit", ErrorKind::Invalid);
  }
  if (init.label.size() > 0xffff || init.protocol.size() > 0xffff) {
    return fail("data channel label or protocol longer than 65535 bytes", ErrorKind::Invalid);
  }
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard l(mu_);
    if (closed_ || state_.get() == State::Closed || state_.get() == State::Failed) {
      return fail("SCTP transport is closed", ErrorKind::Closed);
    }
    uint16_t sid = opts_.dtlsClient ? 0 : 1;
    while (sid < maxOutStreams_ && channels_.count(sid)) sid += 2;
    if (sid >= maxOutStreams_) return fail("no free data channel id", ErrorKind::Unavailable);
    dcep::OpenMessage open;
    if (init.maxRetransmits >= 0) {
      open.channelType = dcep::kPartialReliableRexmit;
      open.reliabilityParameter = static_cast<uint32_t>(init.maxRetransmits);
    } else if (init.maxPacketLifeTimeMs >= 0) {
      open.channelType = dcep::kPartialReliableTimed;
      open.reliabilityParameter = static_cast<uint32_t>(init.maxPacketLifeTimeMs);
    }
    if (!init.ordered) open.channelType |= 0x80;
    open.priority = init.priority;
    open.label = init.label;
    open.protocol = init.protocol;
    if (channels_.size() >= SctpTransport::kMaxChannels) {
      return fail("too many data channels", ErrorKind::Unavailable);
    }
    ch = std::shared_ptr<DataChannel>(new DataChannel(weak_from_this(), sid, std::move(init), maxSend_,
                                                      DataChannelState::Connecting,
                                                      log_.with({{"channel", open.label}})));
    ch->heldPool_ = held_;
    ch->outgoing_.push_back(DataChannel::Outgoing{dcep::encodeOpen(open), false, true});
    channels_[sid] = ch;
  }
  channelWantsSend();
  return ch;
}

std::shared_ptr<DataChannel> SctpCore::findChannel(uint16_t sid) {
  std::lock_guard l(mu_);
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

void SctpCore::removeChannel(uint16_t sid) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard l(mu_);
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    ch = std::move(it->second);
    channels_.erase(it);
  }
  ch->deliverClosed();
}

void SctpCore::channelWantsSend() {
  Scope scope(Scope::User);
  pump();
}

void SctpCore::channelWantsClose(uint16_t sid) {
  Scope scope(Scope::User);
  if (state_.get() != State::Connected) {
    // Nothing to reset on the wire: closed at once.
    removeChannel(sid);
    return;
  }
  pump();  // sends what is queued, then resets the stream
}

int SctpCore::sendOne(uint16_t sid, uint32_t ppid, bool unordered, int maxRtx, int maxLifeMs,
                      const std::string& payload) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_flags = unordered ? SCTP_UNORDERED : 0;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  if (maxRtx >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(maxRtx);
  } else if (maxLifeMs >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(maxLifeMs);
  }
  static const char kZero = 0;
  // Empty messages travel as one zero byte under the "empty" PPIDs.
  const void* p = payload.empty() ? &kZero : payload.data();
  size_t n = payload.empty() ? 1 : payload.size();
  ssize_t rc = usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (rc >= 0) {
    // Only a send buffer shrunk during the copy makes usrsctp take part of a
    // message, and applySendLimit() waits for pump() so that it cannot.
    if (size_t(rc) < n) log_.error("SCTP took only part of a message", {{"stream", sid}, {"sent", rc}, {"size", n}});
    return 0;
  }
  int err = errno;
  if (err == EWOULDBLOCK || err == EAGAIN) return 1;
  // Larger than the send buffer as it stands (or as it stood a moment ago,
  // while another thread shrank it): pump() makes room.
  if (err == EMSGSIZE && n <= SctpTransport::kMaxSendMessageSize) return 1;
  log_.warn("SCTP send failed", {{"stream", sid}, {"error", errnoText(err)}});
  return -1;
}

bool SctpCore::sendResets(const std::vector<uint16_t>& all) {
  // Streams beyond our outgoing ones were never ours to reset (a remote's
  // open on a stream id it has no counterpart for): nothing to ask.
  std::vector<uint16_t> sids;
  {
    std::lock_guard l(mu_);
    for (uint16_t sid : all) {
      if (sid < maxOutStreams_) sids.push_back(sid);
    }
  }
  if (sids.empty()) return true;
  std::vector<char> buf(sizeof(struct sctp_reset_streams) + sids.size() * sizeof(uint16_t));
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<uint16_t>(sids.size());
  for (size_t i = 0; i < sids.size(); ++i) rs->srs_stream_list[i] = sids[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(buf.size())) == 0) {
    return true;
  }
  int err = errno;
  if (err != EALREADY && err != EBUSY && err != EAGAIN && err != EINPROGRESS) {
    log_.warn("SCTP stream reset failed", {{"error", errnoText(err)}});
  }
  return false;
}

void SctpCore::pump() {
  // While a larger packet size is on trial no data goes out: packets larger
  // than the path carries would be lost, their chunks too large to resend.
  if (trial_.holdsData()) return;
  if (!enter()) return;
  {
    std::lock_guard l(mu_);
    if (pumping_) {
      pumpAgain_ = true;
      leave();
      return;
    }
    pumping_ = true;
  }
  for (;;) {
    std::vector<std::shared_ptr<DataChannel>> list;
    {
      std::lock_guard l(mu_);
      pumpAgain_ = false;
      if (state_.get() != State::Connected) {
        pumping_ = false;
        break;
      }
      list.reserve(channels_.size());
      for (auto& [sid, ch] : channels_) list.push_back(ch);
    }
    bool blocked = false;
    bool more = false;
    size_t bigMessage = 0;
    // Round robin: one message per channel per pass keeps channels fair.
    for (auto& ch : list) {
      if (blocked) break;
      DataChannel::Outgoing msg;
      bool unordered = false;
      bool haveMsg = false;
      bool wantReset = false;
      {
        std::lock_guard l(ch->mu_);
        if (!ch->outgoing_.empty() && ch->state_ != DataChannelState::Closed) {
          msg = std::move(ch->outgoing_.front());
          ch->outgoing_.pop_front();
          haveMsg = true;
          // Until the remote acknowledged our OPEN, everything goes ordered.
          unordered = !ch->init_.ordered && ch->acked_ && !msg.dcep;
          more = more || !ch->outgoing_.empty();
        } else if (ch->state_ == DataChannelState::Closing && !ch->resetSent_) {
          ch->resetSent_ = true;
          wantReset = true;
        }
      }
      if (wantReset) {
        // We close first: the remote is to reset its side in turn.
        std::lock_guard l(mu_);
        resetQueue_.push_back(ch->id());
        awaitingReset_.emplace(ch->id(), std::chrono::steady_clock::time_point::max());
        continue;
      }
      if (!haveMsg) continue;
      uint32_t ppid;
      if (msg.dcep) {
        ppid = dcep::kPpidDcep;
      } else if (msg.binary) {
        ppid = msg.data.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary;
      } else {
        ppid = msg.data.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString;
      }
      int rc = msg.dcep ? sendOne(ch->id(), ppid, false, -1, -1, msg.data)
                        : sendOne(ch->id(), ppid, unordered, ch->init_.maxRetransmits,
                                  ch->init_.maxPacketLifeTimeMs, msg.data);
      bool low = false;
      {
        std::lock_guard l(ch->mu_);
        if (rc == 1) {
          bigMessage = msg.data.size();
          ch->outgoing_.push_front(std::move(msg));  // usrsctp is full: retry on its callback
          blocked = true;
          more = true;
        } else if (!msg.dcep) {
          size_t before = ch->buffered_;
          ch->buffered_ -= std::min(before, msg.data.size());
          low = before > ch->threshold_ && ch->buffered_ <= ch->threshold_;
        }
      }
      if (low) ch->deliverLow();
    }
    // A message larger than the send buffer would never fit: make room for it
    // (and no more than the path needs once it has gone).
    const bool resize = fit_.notePump(blocked, bigMessage);
    // The pump after the resize (this one is blocked, so the timer pumps
    // again) sends the message.
    if (resize) requestSendLimit();
    // Stream resets go out in one request; usrsctp takes one at a time.
    std::vector<uint16_t> resets;
    {
      std::lock_guard l(mu_);
      if (!resetInFlight_ && !resetQueue_.empty()) {
        resets.swap(resetQueue_);
        resetInFlight_ = true;
      }
    }
    if (!resets.empty()) {
      if (sendResets(resets)) {
        // The remote's time to answer with its own reset starts now.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard l(mu_);
        for (uint16_t sid : resets) {
          auto it = awaitingReset_.find(sid);
          if (it != awaitingReset_.end() && it->second == std::chrono::steady_clock::time_point::max()) {
            it->second = now;
          }
        }
      } else {
        std::lock_guard l(mu_);
        resetQueue_.insert(resetQueue_.begin(), resets.begin(), resets.end());
        resetInFlight_ = false;
        more = true;
      }
    }
    // The turn ends under the same lock as this last look: a pump() asking
    // in between would otherwise find it taken and leave its work to nobody.
    std::lock_guard l(mu_);
    if (pumpAgain_ || (more && !blocked)) continue;
    wantsPump_ = blocked || !resetQueue_.empty();
    pumping_ = false;
    break;
  }
  leave();
}

void SctpCore::onSendSpace() { pump(); }

bool SctpCore::wantsPump() const {
  std::lock_guard l(mu_);
  return wantsPump_;
}

void SctpCore::adjustSendLimit() {
  if (fit_.settled()) return;  // as short as it reads: nothing left to fit
  if (state() != State::Connected || !enter()) return;
  // The smallest round trip over the association stands for the path: a
  // queue we build ourselves only ever makes the round trip longer.
  if (auto st = statusOf(sock_); st && rttMeasured(*st)) {
    fit_.noteRoundTrip(st->sstat_primary.spinfo_srtt);
    applySendLimit();
  }
  leave();
}

SctpTransport::Stats SctpCore::stats() {
  SctpTransport::Stats s;
  const auto counts = tail_.counts();
  s.dataPackets = counts.dataPackets;
  s.retransmittedPackets = counts.retransmittedPackets;
  s.tailProbes = counts.probes;
  s.sendBuffer = sendLimit();
  s.heldBytes = held_->load();
  if (state() != State::Connected || !enter()) return s;
  if (auto st = statusOf(sock_)) {
    s.connected = true;
    s.cwnd = st->sstat_primary.spinfo_cwnd;
    s.srttMs = st->sstat_primary.spinfo_srtt;
    s.rtoMs = st->sstat_primary.spinfo_rto;
    s.mtu = st->sstat_primary.spinfo_mtu;
    s.peerRwnd = st->sstat_rwnd;
    s.unacked = st->sstat_unackdata;
    s.undelivered = st->sstat_penddata;
  }
  leave();
  return s;
}

void SctpCore::seedRoundTrip(uint32_t ms) {
  if (fit_.noteRoundTrip(ms)) requestSendLimit();
}

void SctpCore::requestSendLimit() {
  fit_.setPending(true);
  Runtime::get().post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->applyPendingSendLimit();
  });
}

uint32_t SctpCore::sendLimit() const { return fit_.limit(); }

void SctpCore::applySendLimit() {
  const auto limit = fit_.wanted();
  if (!limit) return;
  // Never while pump() sends: usrsctp takes a message into the send buffer
  // in pieces, and finding the buffer shrunk under it keeps only part of the
  // message (its stream then waits for the rest for ever). Holding pump()'s
  // turn keeps sends out meanwhile; while a pump runs, the next tick retries.
  {
    std::lock_guard l(mu_);
    if (pumping_) {
      fit_.setPending(true);
      return;
    }
    pumping_ = true;
  }
  fit_.setPending(false);
  int v = static_cast<int>(*limit);
  if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0) fit_.applied(*limit);
  bool again;
  {
    std::lock_guard l(mu_);
    pumping_ = false;
    again = pumpAgain_;
  }
  if (again) pump();  // one that came by meanwhile
}

void SctpCore::applyPendingSendLimit() {
  if (!fit_.pending() || !enter()) return;
  applySendLimit();
  leave();
}

void SctpCore::onReceive(const void* data, size_t len, uint16_t sid, uint32_t ppid, uint32_t first, int flags) {
  if (flags & MSG_NOTIFICATION) {
    handleNotification(data, len);
    return;
  }
  if (ppid != dcep::kPpidDcep && !takesData(sid)) {
    // A stream with no channel, or one we closed or refused: nothing of it
    // is kept.
    std::lock_guard l(mu_);
    assembler_.forget(sid);
    return;
  }
  std::optional<sctp::MessageAssembler::Whole> got;
  {
    std::lock_guard l(mu_);
    got = assembler_.addPiece(sid, first, std::string_view(static_cast<const char*>(data), len),
                              (flags & MSG_EOR) != 0);
  }
  if (!got) return;  // more pieces to come
  std::string whole = std::move(got->data);
  const bool tooLarge = got->tooLarge;
  if (tooLarge) {
    noteHostile("incoming message too large", sid);
    if (auto ch = findChannel(sid)) {
      log_.info("closing data channel: incoming message too large",
                {{"stream", sid}, {"limit", SctpTransport::kLocalMaxMessageSize}});
      ch->close();
    }
    return;
  }
  if (ppid == dcep::kPpidDcep) {
    handleDcep(sid, whole);
  } else {
    handleData(sid, ppid, std::move(whole));
  }
}

void SctpCore::handleData(uint16_t sid, uint32_t ppid, std::string&& data) {
  auto ch = findChannel(sid);
  if (!ch || !takesData(sid)) {
    log_.debug("SCTP data on a stream without an open channel", {{"stream", sid}});
    return;
  }
  sctp::MessageAssembler::Message m;
  {
    std::lock_guard l(mu_);
    m = assembler_.addMessage(sid, ppid, std::move(data));
  }
  switch (m.kind) {
    case sctp::MessageAssembler::Kind::Held: return;
    case sctp::MessageAssembler::Kind::TooLarge:
      noteHostile("oversized message in the older fragmented form", sid);
      return;
    case sctp::MessageAssembler::Kind::Unknown:
      log_.debug("SCTP data with unknown payload protocol", {{"stream", sid}, {"ppid", ppid}});
      return;
    case sctp::MessageAssembler::Kind::Text:
    case sctp::MessageAssembler::Kind::Binary: break;
  }
  const bool binary = m.kind == sctp::MessageAssembler::Kind::Binary;
  data = std::move(m.data);
  {
    // Data before the ACK means the remote has the channel: it is open.
    std::lock_guard l(ch->mu_);
    if (ch->state_ == DataChannelState::Connecting) {
      ch->state_ = DataChannelState::Open;
      ch->acked_ = true;
      ch->events_.push_back(DataChannel::Event{DataChannel::EventKind::Open, false, {}});
    }
  }
  ch->deliverMessage(std::move(data), binary);
}

void SctpCore::handleDcep(uint16_t sid, std::string_view msg) {
  auto type = dcep::messageType(msg);
  if (!type) {
    noteHostile("empty DCEP message", sid);
    return;
  }
  if (*type == dcep::kDataChannelAck) {
    auto ch = findChannel(sid);
    if (!ch) return;
    bool opened = false;
    {
      std::lock_guard l(ch->mu_);
      ch->acked_ = true;
      if (ch->state_ == DataChannelState::Connecting) {
        ch->state_ = DataChannelState::Open;
        opened = true;
      }
    }
    if (opened) ch->deliverOpen();
    channelWantsSend();  // unordered sending may start now
    return;
  }
  if (*type != dcep::kDataChannelOpen) {
    noteHostile("unknown DCEP message", sid);
    return;
  }
  auto open = dcep::parseOpen(msg);
  if (!open) {
    noteHostile("malformed DATA_CHANNEL_OPEN", sid);
    return;
  }
  // The remote's channels take the other parity than ours (RFC 8832).
  const bool remoteParity = (sid % 2 == 1) == opts_.dtlsClient;
  DataChannelInit init;
  init.label = open->label;
  init.protocol = open->protocol;
  init.ordered = !open->unordered();
  init.priority = open->priority;
  const uint32_t rel = std::min<uint32_t>(open->reliabilityParameter, 0x7fffffff);
  if (open->reliabilityKind() == 1) init.maxRetransmits = static_cast<int>(rel);
  if (open->reliabilityKind() == 2) init.maxPacketLifeTimeMs = static_cast<int>(rel);
  // Why the open is refused, if it is. Partial reliability is not offered:
  // a channel that would give up on messages is no channel of ours (the
  // reliability parameter of a reliable channel is ignored, RFC 8832).
  const char* refused = nullptr;
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard l(mu_);
    if (channels_.count(sid)) {
      refused = "DATA_CHANNEL_OPEN on a stream in use";
    } else if (!remoteParity) {
      refused = "DATA_CHANNEL_OPEN on a stream id of our parity";
      refuseLocked(sid);
    } else if (open->reliabilityKind() != 0) {
      refused = "partially reliable data channel";
      refuseLocked(sid);
    } else if (channels_.size() >= SctpTransport::kMaxChannels) {
      refused = "too many data channels";
      refuseLocked(sid);
    } else {
      ch = std::shared_ptr<DataChannel>(new DataChannel(weak_from_this(), sid, std::move(init), maxSend_,
                                                        DataChannelState::Open,
                                                        log_.with({{"channel", open->label}})));
      ch->heldPool_ = held_;
      ch->acked_ = true;
      // The ACK goes first on the stream, before anything sent on the channel.
      ch->outgoing_.push_back(DataChannel::Outgoing{dcep::encodeAck(), false, true});
      channels_[sid] = ch;
    }
  }
  if (refused) {
    noteHostile(refused, sid);
    channelWantsSend();  // the refusal's stream reset
    return;
  }
  announce(ch);
  channelWantsSend();
}

void SctpCore::announce(std::shared_ptr<DataChannel> ch) {
  deferCallback([self = shared_from_this(), ch = std::move(ch)] {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard l(self->mu_);
      if (!self->onDataChannel_) {
        self->unannounced_.push_back(ch);
        return;
      }
      fn = self->onDataChannel_;
    }
    if (!self->enter()) return;  // destroyed meanwhile: no more callbacks
    try {
      fn(ch);
    } catch (const std::exception& e) {
      self->log_.error("data channel handler failed", {{"label", ch->label()}, {"error", e.what()}});
    } catch (...) {
      self->log_.error("data channel handler failed", {{"label", ch->label()}});
    }
    self->leave();
  });
}

void SctpCore::handleNotification(const void* data, size_t len) {
  if (len < 8 || len > 65536) return;  // the common header; notifications are small
  // Copy into aligned storage before reading the structures.
  std::vector<uint64_t> store((len + 7) / 8);
  std::memcpy(store.data(), data, len);
  const auto* n = reinterpret_cast<const union sctp_notification*>(store.data());
  if (n->sn_header.sn_length > len) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (len < sizeof(struct sctp_assoc_change)) return;
      handleAssocChange(n->sn_assoc_change.sac_state, n->sn_assoc_change.sac_outbound_streams,
                        n->sn_assoc_change.sac_inbound_streams);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (len < sizeof(struct sctp_stream_reset_event)) return;
      size_t count = (std::min<size_t>(n->sn_strreset_event.strreset_length, len) -
                      sizeof(struct sctp_stream_reset_event)) /
                     sizeof(uint16_t);
      handleStreamReset(n->sn_strreset_event.strreset_flags, n->sn_strreset_event.strreset_stream_list, count);
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      log_.debug("SCTP shutdown by the remote");
      failAllChannels();
      setState(State::Closed);
      break;
    case SCTP_SENDER_DRY_EVENT:
      pump();
      break;
    case SCTP_REMOTE_ERROR:
      log_.debug("SCTP remote error");
      break;
    default:
      break;
  }
}

void SctpCore::handleAssocChange(uint16_t sacState, uint16_t outbound, uint16_t inbound) {
  switch (sacState) {
    case SCTP_COMM_UP:
      {
        std::lock_guard l(mu_);
        maxOutStreams_ = outbound;
      }
      log_.debug("SCTP association up", {{"out", outbound}, {"in", inbound}});
      setState(State::Connected);
      if (trial_.holdsData()) {
        // The probe goes out from the SCTP thread, once usrsctp is done here.
        Runtime::get().post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->probeTick(std::chrono::steady_clock::now());
        });
      }
      pump();
      break;
    case SCTP_RESTART:
      log_.debug("SCTP association restarted");
      break;
    case SCTP_COMM_LOST:
      log_.debug("SCTP association lost");
      failAllChannels();
      setState(state() == State::Connected ? State::Closed : State::Failed);
      break;
    case SCTP_CANT_STR_ASSOC:
      failAllChannels();
      setState(State::Failed);
      break;
    case SCTP_SHUTDOWN_COMP:
      failAllChannels();
      setState(State::Closed);
      break;
    default:
      break;
  }
}

void SctpCore::handleStreamReset(uint16_t flags, const uint16_t* list, size_t n) {
  std::vector<uint16_t> sids(list, list + n);
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
    // Our request was refused: the channels are closed on our side anyway,
    // and their streams take no more data.
    {
      std::lock_guard l(mu_);
      resetInFlight_ = false;
      for (uint16_t sid : sids) awaitingReset_.erase(sid);
    }
    for (uint16_t sid : sids) removeChannel(sid);
    pump();
    return;
  }
  if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
    // Our outgoing streams were reset: the next request may go.
    {
      std::lock_guard l(mu_);
      resetInFlight_ = false;
    }
    pump();
  }
  if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
    {
      std::lock_guard l(mu_);
      if (sids.empty()) {
        // No list: the remote reset all its streams (RFC 6525), which closes
        // every channel.
        for (const auto& [sid, ch] : channels_) sids.push_back(sid);
        awaitingReset_.clear();
      } else {
        for (uint16_t sid : sids) awaitingReset_.erase(sid);
      }
    }
    // The remote closed its side of these streams.
    for (uint16_t sid : sids) {
      auto ch = findChannel(sid);
      if (!ch) continue;
      bool needReset = false;
      {
        std::lock_guard l(ch->mu_);
        if (!ch->resetSent_) {
          // The remote closed first: drop what we still hold and reset ours.
          ch->resetSent_ = true;
          ch->outgoing_.clear();
          ch->buffered_ = 0;
          needReset = true;
        }
      }
      {
        std::lock_guard l(mu_);
        assembler_.forget(sid);
        if (needReset) resetQueue_.push_back(sid);
      }
      removeChannel(sid);
    }
    pump();
  }
}

void SctpCore::failAllChannels() {
  std::map<uint16_t, std::shared_ptr<DataChannel>> chans;
  {
    std::lock_guard l(mu_);
    chans.swap(channels_);
    assembler_.clear();
    resetQueue_.clear();
    awaitingReset_.clear();
  }
  for (auto& [sid, ch] : chans) ch->deliverClosed();
}

void SctpCore::abortAssociation() {
  // usrsctp takes two of its own locks in opposite orders when an ABORT we
  // send meets incoming packets of the same association on another thread:
  // keep the two apart.
  std::unique_lock io(ioMu_, std::try_to_lock);
  if (!io.owns_lock()) {
    if (tls.callbackDepth > 0) {
      // Inside a usrsctp callback while another thread feeds packets: waiting
      // here could hold up that thread; send it from the timer thread.
      Runtime::get().post([self = shared_from_this()] {
        if (!self->enter()) return;
        {
          std::lock_guard io2(self->ioMu_);
          self->sendAbort();
        }
        self->leave();
      });
      return;
    }
    io.lock();
  }
  sendAbort();
}

void SctpCore::sendAbort() {
  struct sctp_sndinfo info {};
  info.snd_flags = SCTP_ABORT;
  char none = 0;  // usrsctp wants a buffer even for a zero-length send
  // It reports an error once the association is gone, which is the point.
  if (usrsctp_sendv(sock_, &none, 0, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) == 0) return;
  if (errno != EWOULDBLOCK && errno != EAGAIN) return;
  // usrsctp wants room in the send buffer even for an ABORT, which carries
  // no data: with the buffer full (a busy channel) it refuses, and the remote
  // would never hear of the end. Make room and say it again.
  int room = static_cast<int>(sendLimit() + kSendBuffer);
  if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0) {
    (void)usrsctp_sendv(sock_, &none, 0, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  }
}

void SctpCore::noteHostile(const char* what, int stream) {
  if (!hostileTold_.exchange(true)) {
    log_.warn("SCTP peer misbehaves, refusing what it sent", {{"what", what}, {"stream", stream}});
  } else {
    log_.debug("SCTP peer misbehaves", {{"what", what}, {"stream", stream}});
  }
}

void SctpCore::refuseLocked(uint16_t sid) {
  assembler_.forget(sid);
  if (std::find(resetQueue_.begin(), resetQueue_.end(), sid) == resetQueue_.end()) resetQueue_.push_back(sid);
  awaitingReset_.emplace(sid, std::chrono::steady_clock::time_point::max());
}

bool SctpCore::takesData(uint16_t sid) {
  auto ch = findChannel(sid);
  if (!ch) return false;
  std::lock_guard l(ch->mu_);
  return ch->state_ == DataChannelState::Open || ch->state_ == DataChannelState::Connecting;
}

void SctpCore::resetTick(std::chrono::steady_clock::time_point now) {
  if (state() != State::Connected) return;
  int late = -1;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    for (const auto& [sid, since] : awaitingReset_) {
      if (since != std::chrono::steady_clock::time_point::max() && now - since > opts_.remoteResetTimeout) {
        late = sid;
        break;
      }
    }
  }
  if (late < 0) return;
  noteHostile("stream reset left unanswered", late);
  log_.info("aborting SCTP association: the peer keeps a stream we reset",
            {{"stream", late}, {"timeout_ms", static_cast<int64_t>(opts_.remoteResetTimeout.count())}});
  close();
}

void SctpCore::close() {
  Scope scope;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  const bool wasStarted = started_.load();
  if (log_.enabled(Level::Debug)) {
    const auto s = stats();
    log_.debug("sctp association closing",
               {{"cwnd", s.cwnd}, {"srtt_ms", s.srttMs}, {"rto_ms", s.rtoMs}, {"peer_rwnd", s.peerRwnd},
                {"mtu", s.mtu}, {"unacked", s.unacked}, {"undelivered", s.undelivered}, {"data_packets", s.dataPackets},
                {"retransmitted_packets", s.retransmittedPackets}, {"tail_probes", s.tailProbes}});
  }
  if (!enter()) return;
  failAllChannels();
  if (wasStarted) abortAssociation();
  setState(State::Closed);
  leave();
}

}  // namespace detail

// ---- SctpTransport ---------------------------------------------------------


Result<std::unique_ptr<SctpTransport>> SctpTransport::create(Options options, SendDown sendDown) {
  auto core = std::make_shared<detail::SctpCore>(std::move(options), std::move(sendDown));
  if (auto st = core->open(); !st) {
    {
      detail::Scope scope;
      core->close();
    }
    core->kill();
    return fail(st.error());
  }
  return std::unique_ptr<SctpTransport>(new SctpTransport(std::move(core)));
}

SctpTransport::SctpTransport(std::shared_ptr<detail::SctpCore> core) : core_(std::move(core)) {}

SctpTransport::~SctpTransport() {
  {
    detail::Scope scope;
    core_->close();
  }
  core_->kill();
}

void SctpTransport::start() {
  detail::Scope scope;
  auto core = core_;  // alive even if a callback destroys this transport
  core->start();
}

void SctpTransport::receive(std::string_view packet) {
  detail::Scope scope;
  auto core = core_;  // alive even if a callback destroys this transport
  core->receive(packet);
}

void SctpTransport::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  detail::Scope scope;
  auto core = core_;
  core->setOnDataChannel(std::move(fn));
}

void SctpTransport::onStateChange(std::function<void(State)> fn) { core_->setOnStateChange(std::move(fn)); }

Result<std::shared_ptr<DataChannel>> SctpTransport::createDataChannel(DataChannelInit init) {
  detail::Scope scope;
  auto core = core_;
  return core->createChannel(std::move(init));
}

Result<std::shared_ptr<DataChannel>> SctpTransport::createDataChannel(std::string label, std::string protocol,
                                                                     bool ordered) {
  DataChannelInit init;
  init.label = std::move(label);
  init.protocol = std::move(protocol);
  init.ordered = ordered;
  return createDataChannel(std::move(init));
}

SctpTransport::State SctpTransport::state() const { return core_->state(); }

size_t SctpTransport::channelCount() const { return core_->channelCount(); }

void SctpTransport::close() {
  detail::Scope scope;
  auto core = core_;
  core->close();
}

size_t SctpTransport::sendBufferSize() const { return core_->sendLimit(); }

void SctpTransport::setPathRoundTrip(std::chrono::microseconds rtt) {
  core_->seedRoundTrip(static_cast<uint32_t>(std::clamp<int64_t>(rtt.count() / 1000, 0, int64_t{detail::kNoRtt} - 1)));
}

void SctpTransport::tryPacketSize(size_t size) { core_->tryPacketSize(size); }

size_t SctpTransport::packetSize() const { return core_->packetSize(); }

uint64_t SctpTransport::tailProbeCount() const { return core_->tailProbeCount(); }

SctpTransport::Stats SctpTransport::stats() const {
  detail::Scope scope;
  auto core = core_;
  return core->stats();
}

const char* sctpStateName(SctpTransport::State s) {
  switch (s) {
    case SctpTransport::State::New: return "new";
    case SctpTransport::State::Connecting: return "connecting";
    case SctpTransport::State::Connected: return "connected";
    case SctpTransport::State::Closed: return "closed";
    case SctpTransport::State::Failed: return "failed";
  }
  return "closed";
}

}  // namespace ambrel::rtc
