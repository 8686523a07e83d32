// A WebRTC peer connection carrying data channels only: ICE over the shared
// UDP socket, DTLS, SCTP. The node normally answers a browser's offer:
//
//   auto pc = PeerConnection::create(mux, config);
//   pc->onDataChannel(...); pc->onConnectionStateChange(...);
//   pc->setRemoteDescription(offerSdp);      // starts gathering and checks
//   auto answer = pc->createAnswer();        // our answer, applied at once
//   // wait for onGatheringComplete (or gatheringComplete()), then
//   pc->localDescription();                  // the answer with every candidate
//
// It can also make the offer (createOffer, then setRemoteDescription with the
// answer, then createDataChannel), which the tests and benchmarks use.
//
// Threads: every method may be called from any thread, including from inside
// the callbacks. Callbacks run on the stack's own threads (the socket's loop
// thread, for the peer connection's own callbacks), never while a lock of
// ours is held; they must not block for long. close() from outside the
// loop thread waits until the connection is torn down (its final "closed"
// state callbacks have run); after it returns no peer connection callback
// runs again. Don't hold a lock your callbacks take while calling close().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rtc/data_channel.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/socket_address.h"
#include "rtc/ice/udp_mux.h"
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sdp/sdp.h"

namespace ambrel::rtc {

class DtlsCertificate;
class DtlsTransport;

// What the connection's ICE agent is made with (STUN servers, the external
// address, host addresses, its timeouts, the log), and what the layers above
// ICE take.
struct Configuration : IceOptions {
  // Tests: asked before each transport layer is made ("dtls", then
  // "sctp"); an error stands for that layer failing to be made.
  std::function<Status(std::string_view layer)> transportFault;
  // Tries SCTP packets as large as the route allows (SctpTransport::tryPacketSize);
  // false keeps the base size (benchmarks compare the two).
  bool tryLargerSctpPackets = true;
};

using IceConnectionState = IceState;
// "new", "checking", "connected", "completed", "disconnected", "failed", "closed"
inline const char* iceConnectionStateName(IceConnectionState s) { return iceStateName(s); }

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* peerConnectionStateName(PeerConnectionState s);

// The largest SCTP packet to try on a path whose route has the given MTU,
// after IP, UDP and DTLS headers; 0 when nothing fits.
size_t largestSctpPacket(size_t routeMtu, bool ipv4, size_t dtlsOverhead);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(std::shared_ptr<UdpMux> mux, Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The remote's offer (or, after createOffer, its answer). Malformed or
  // unusable descriptions are refused with an error.
  Status setRemoteDescription(std::string_view sdp);
  // Our answer to the remote offer; it is our local description from now on.
  Result<std::string> createAnswer();
  // Our offer (data channels only); it is our local description from now on.
  Result<std::string> createOffer();
  // Our local description with every candidate gathered so far (and
  // end-of-candidates once gathering is complete); empty before there is one.
  std::string localDescription() const;

  bool gatheringComplete() const;
  // Runs fn once gathering is complete: at once, on the calling thread, when it
  // already is.
  void onGatheringComplete(std::function<void()> fn);
  // Runs fn once the remote's first connectivity check (or answer to one of
  // ours) has arrived: at once, on the calling thread, when it has.
  void onRemoteHeard(std::function<void()> fn);
  void onIceConnectionStateChange(std::function<void(IceConnectionState)> fn);
  void onConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  // Channels the remote opens.
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  // A channel of our own (after the remote description is set).
  Result<std::shared_ptr<DataChannel>> createDataChannel(DataChannelInit init);

  IceConnectionState iceConnectionState() const;
  PeerConnectionState connectionState() const;
  // The remote address of the selected ICE candidate pair, if any.
  std::optional<SocketAddress> selectedRemoteAddress() const;
  uint16_t localPort() const;
  // The SCTP packet size in use: 1212 bytes, more once the path showed it
  // carries more, 0 while that is being tried or before SCTP starts (for
  // tests and diagnostics).
  size_t sctpPacketSize();
  // The SCTP association's counters (congestion window, round trip, ...);
  // none before SCTP starts (for diagnostics and benchmarks).
  std::optional<SctpTransport::Stats> sctpStats();

  // Ends the connection (SCTP abort, DTLS close_notify) and releases its
  // share of the socket. Safe from any thread at any time, more than once.
  void close();

 private:
  // The ICE agent's options, taken from this connection's configuration.
  PeerConnection(std::shared_ptr<UdpMux> mux, Configuration config, std::shared_ptr<DtlsCertificate> cert);
  template <class F>
  auto runOnLoop(F&& f) -> decltype(f());
  Status applyRemote(const SessionDescription& d);
  Status setupTransports(bool dtlsClient, const SessionDescription& remote);
  // Closes and releases the transports (loop thread).
  void teardownTransports();
  void handleIceState(IceState s);
  void handleSelected();
  void handleDtlsConnected();
  void handleIceData(std::string_view data);
  void handleGathered();
  void handleHeard();
  void deliverChannel(std::shared_ptr<DataChannel> ch);
  void updateState();
  void teardown();
  std::string buildLocalLocked(const std::vector<IceCandidate>& cands, bool complete) const;

  std::shared_ptr<UdpMux> mux_;
  Configuration config_;
  std::shared_ptr<DtlsCertificate> cert_;
  Logger log_;

  // Loop thread only.
  std::shared_ptr<IceAgent> agent_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  bool haveRemote_ = false;
  bool offerer_ = false;
  bool dtlsConnected_ = false;
  bool remoteEnded_ = false;
  bool transportFailed_ = false;
  bool tornDown_ = false;
  // The remote's description had the older data channel form. Such peers
  // (aiortc) read one record per datagram, into 1500 bytes: SCTP packets
  // keep their base size with them.
  bool remoteOlderForm_ = false;

  mutable std::mutex mu_;  // what other threads read, and the callbacks
  std::optional<SessionDescription> remote_;
  std::optional<LocalDescription> local_;
  std::vector<IceCandidate> candidates_;
  bool gatheringDone_ = false;
  IceConnectionState iceState_ = IceConnectionState::New;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::optional<SocketAddress> selected_;
  std::function<void()> onGathered_;
  bool heard_ = false;
  std::function<void()> onHeard_;
  std::function<void(IceConnectionState)> onIceState_;
  std::function<void(PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::vector<std::shared_ptr<DataChannel>> pendingChannels_;  // announced before a handler was set
  std::atomic<bool> closing_{false};
  std::promise<void> teardownPromise_;
  std::shared_future<void> teardownDone_;
};

}  // namespace ambrel::rtc
