// A full ICE agent (RFC 8445) for one peer connection over the shared UDP
// socket: host candidates of the machine's interfaces, server-reflexive ones
// from STUN servers (a server that refuses, with an ICMP error, ends its wait
// at once) and an optional advertised external address; it answers
// the remote's connectivity checks (learning peer-reflexive candidates), sends
// its own, follows (or makes) the nomination, and keeps checking consent on
// the selected pair.
//
// States: checking once the remote is known; connected when a pair is
// selected (the controlled side selects the first pair whose checks worked
// both ways, before any nomination; a nominated pair replaces it); completed once the nominated pair's check has succeeded and no
// other check is pending; disconnected when the selected pair has been silent
// for the disconnected timeout (back to completed or connected when it
// speaks again); failed after the failed timeout.
//
// A layer of the stack (rtc/layer.h): made with the shared socket, receive()
// takes what the mux routes here, send() carries the layer above's bytes to
// the selected pair, onData() hands that layer what is not STUN.
//
// Threads: everything here runs on the mux's loop thread, except state(),
// selectedRemote() and send(), which any thread may call; every callback runs
// on the loop thread, never under a lock of the agent's. Pacing,
// retransmissions, consent and every deadline run on the mux's clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "rtc/layer.h"
#include "rtc/sdp/sdp.h"
#include "rtc/ice/socket_address.h"
#include "rtc/stun/stun.h"
#include "rtc/ice/udp_mux.h"

namespace ambrel::rtc {

enum class IceRole { Controlling, Controlled };

enum class IceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
// "new", "checking", "connected", "completed", "disconnected", "failed", "closed"
const char* iceStateName(IceState s);

class ReflexiveAddressCache;

struct IceOptions {
  // "stun:host:port", "stun:host", "host:port" or "host" (port 3478).
  std::vector<std::string> stunServers;
  // The socket's server-reflexive addresses as its cache keeps them: used
  // instead of asking the servers when it asks the same servers.
  std::shared_ptr<ReflexiveAddressCache> reflexive;
  // Advertised as a server-reflexive candidate on the shared port.
  std::string externalIp;
  // Host candidate addresses to use instead of the interfaces' (tests).
  std::vector<std::string> hostAddresses;
  // Offer loopback addresses even when other interfaces exist.
  bool includeLoopback = false;
  std::chrono::milliseconds keepaliveInterval{2000};
  std::chrono::milliseconds disconnectedTimeout{5000};
  std::chrono::milliseconds failedTimeout{30000};
  std::chrono::milliseconds stunTimeout{5000};
  std::chrono::milliseconds gatheringTimeout{10000};
  Logger log = Logger::discard();
};

// A server of "stun:host:port" and its forms; nullopt when unusable.
struct StunServerAddress {
  std::string host;
  uint16_t port = 3478;
};
std::optional<StunServerAddress> parseStunUrl(std::string_view url);
// The server's addresses, at most one per family (IPv4 only unless ipv6):
// the numeric address itself, or a name looked up (blocking); none when the
// look-up fails.
std::vector<SocketAddress> resolveStunServer(const StunServerAddress& server, bool ipv6);

// The machine's interface addresses usable for host candidates: up, not
// link-local; loopback only when asked or when nothing else exists.
std::vector<SocketAddress> interfaceAddresses(bool includeLoopback, bool ipv6);

class IceAgent : public MuxEndpoint, public std::enable_shared_from_this<IceAgent> {
 public:
  IceAgent(std::shared_ptr<UdpMux> mux, IceOptions options, IceRole role);
  ~IceAgent() override;

  const std::string& localUfrag() const { return ufrag_; }
  const std::string& localPwd() const { return pwd_; }
  IceRole role() const { return role_; }

  // Callbacks: set on the loop thread, the state callback from any thread.
  void onStateChange(std::function<void(IceState)> fn) { state_.onChange(std::move(fn)); }
  // A datagram that is not STUN, from a validated remote address.
  void onData(std::function<void(std::string_view)> fn) { onData_ = std::move(fn); }
  void onGatheringComplete(std::function<void()> fn) { onGathered_ = std::move(fn); }
  // A pair was selected (first time, or a new one).
  void onSelected(std::function<void(const SocketAddress&)> fn) { onSelected_ = std::move(fn); }
  // Once: the first sign of the remote on a pair, a check of its own that
  // passed integrity or an answer to one of ours.
  void onRemoteHeard(std::function<void()> fn) { onHeard_ = std::move(fn); }

  // Loop thread from here on.
  // Registers with the mux and gathers candidates (host at once, others as
  // STUN servers answer).
  void start();
  // The remote's credentials and candidates; starts the checks.
  void setRemote(const std::string& ufrag, const std::string& pwd, const std::vector<IceCandidate>& candidates);
  void addRemoteCandidate(const IceCandidate& c);
  std::vector<IceCandidate> localCandidates() const { return local_; }
  bool gatheringComplete() const { return gatheringDone_; }
  // Ends the checks and leaves the socket; the state becomes Closed.
  void close();

  // Any thread.
  IceState state() const { return state_.get(); }
  std::optional<SocketAddress> selectedRemote() const;
  // Loop thread: the shortest round trip of a connectivity check answered
  // at its first sending, over every pair; none before an answer.
  std::optional<std::chrono::microseconds> shortestRoundTrip() const { return minRtt_; }
  Status send(std::string_view data);

  // A datagram the mux routed here (loop thread).
  void receive(std::string_view data, const SocketAddress& from) override;

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    SocketAddress remote;
    uint32_t remotePriority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;      // controlled: the remote sent USE-CANDIDATE
    bool useCandidate = false;   // controlling: our check carries USE-CANDIDATE
    bool checkedByRemote = false;  // a check of the remote's came in on it
    stun::TransactionId tid{};
    bool inFlight = false;
    int attempts = 0;
    std::chrono::steady_clock::time_point nextSend{};
    std::chrono::milliseconds rto{100};
    std::chrono::steady_clock::time_point sentAt{};  // the latest check
  };
  // A UDP socket of its own connected to one STUN server, which has sent
  // the server a Binding request: the kernel reports an ICMP refusal (port
  // or host unreachable) as an error on a connected socket, while the shared
  // socket, unconnected, never sees it.
  class RefusalProbe {
   public:
    RefusalProbe() = default;
    RefusalProbe(const SocketAddress& server, std::string_view request);
    ~RefusalProbe() { reset(); }
    RefusalProbe(RefusalProbe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RefusalProbe& operator=(RefusalProbe&& o) noexcept;
    // True once the server refused; an answer, or any other error, ends the
    // probe (it then says false for good).
    bool refused();
    void reset();

   private:
    int fd_ = -1;
  };
  struct StunQuery {
    SocketAddress server;
    stun::TransactionId tid{};
    std::chrono::steady_clock::time_point nextSend{}, deadline{};
    std::chrono::milliseconds rto{250};
    bool done = false;
    RefusalProbe probe;
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  std::optional<std::chrono::microseconds> minRtt_;

  void gatherHost();
  void addLocal(IceCandidate c);
  void startStun(const SocketAddress& server, TimePoint deadline);
  // Server-reflexive candidates for what the servers map us to.
  void addReflexive(const SocketAddress& mapped);
  // The cache settled while gathering waited for it.
  void cacheSettled();
  void resolveDone(size_t count);
  void checkGatheringDone();
  void addRemote(const SocketAddress& addr, uint32_t priority);
  Pair* findPair(const SocketAddress& addr);
  uint64_t pairPriority(const Pair& p) const;
  uint32_t localPriorityFor(const SocketAddress& remote) const;
  void sendCheck(Pair& p);
  void handleRequest(const stun::Message& m, const SocketAddress& from);
  void handleResponse(const stun::Message& m, const SocketAddress& from);
  void sendError(const stun::Message& req, const SocketAddress& to, int code, std::string_view reason);
  void select(Pair& p);
  // The nominated pair at idx works: drop the checks no longer needed.
  void finishNomination(size_t idx);
  // A nominated pair works and no check is left pending.
  bool checksComplete() const;
  // Connected becomes Completed once checksComplete().
  void maybeComplete();
  void setState(IceState s);
  void schedule(std::chrono::milliseconds after);
  void tick();
  void noteReceived(const SocketAddress& from);
  void heard();

  std::shared_ptr<UdpMux> mux_;
  IceOptions opt_;
  Logger log_;
  IceRole role_;
  uint64_t tieBreaker_;
  std::string ufrag_, pwd_;
  std::string remoteUfrag_, remotePwd_;
  bool haveRemote_ = false;
  std::function<void(std::string_view)> onData_;
  std::function<void()> onGathered_;
  std::function<void(const SocketAddress&)> onSelected_;
  std::function<void()> onHeard_;
  bool heard_ = false;

  std::vector<IceCandidate> local_;
  uint32_t hostPrioV4_ = 0, hostPrioV6_ = 0;
  std::optional<SocketAddress> hostV4_, hostV6_;
  bool gatheringDone_ = false;
  int pendingResolves_ = 0;
  bool usesCache_ = false;
  bool waitingCache_ = false;
  TimePoint cacheDeadline_{};
  std::vector<StunQuery> stunQueries_;
  TimePoint gatherDeadline_{};

  std::vector<Pair> pairs_;
  std::vector<size_t> triggered_;
  std::unordered_map<std::string, size_t> pairByTid_;
  std::unordered_map<std::string, int> consentTids_;
  std::optional<size_t> selected_;
  bool nominationDone_ = false;  // a nominated pair has worked
  LayerState<IceState> state_{IceState::New};
  TimePoint checkingSince_{}, lastReceived_{}, nextKeepalive_{};
  UdpMux::TimerId timer_ = 0;
  TimePoint timerAt_{};
  bool started_ = false;
  bool closed_ = false;

  mutable std::mutex mu_;  // guards what other threads read
  std::optional<SocketAddress> sendTo_;
};

}  // namespace ambrel::rtc
