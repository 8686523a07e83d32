// SCTP over DTLS for data channels (RFC 8831, 8832, 8841), on usrsctp in its
// AF_CONN mode: usrsctp never touches a socket. A layer of the stack
// (rtc/layer.h): made with DTLS's send (sendDown), receive() takes each
// decrypted SCTP packet; what it carries goes up through data channels
// (onDataChannel, createDataChannel) rather than onData.
//
// Life: create, start() once DTLS is up (both sides connect; usrsctp
// resolves the simultaneous INIT), feed every decrypted SCTP packet to
// receive(), close() or destroy when done.
//
// Threads (the rule of rtc/layer.h):
//  - Every method may be called from any thread.
//  - sendDown may be called from any thread: the thread inside receive(),
//    start(), close(), createDataChannel() or a DataChannel::send(), or the
//    SCTP timer thread. It is never called while usrsctp holds a lock of its
//    own or while one of our locks is held, and calls for one transport do
//    not overlap. It is called synchronously from inside receive(), so
//    receive() must not be called while holding a lock that sendDown takes.
//  - onDataChannel and onStateChange run on the thread inside receive()
//    (almost always), on the SCTP timer thread (connection lost, a probe's
//    outcome, what a channel user's call brought) or on the thread inside
//    close()/the destructor (the final Closed). Those that come up while
//    usrsctp processes a packet or a timer run once it is done, so no lock of
//    ours or of usrsctp's is held while they run. Channel events: see
//    data_channel.h.
//  - After the destructor returns, no callback of this transport runs any
//    more and sendDown is not called again. The destructor waits for
//    callbacks running on other threads to return. Do not destroy a transport
//    from inside one of its own callbacks' threads while another of its
//    callbacks waits for you (the usual deadlock); destroying it from inside
//    its own callback is allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "rtc/data_channel.h"
#include "rtc/layer.h"

namespace ambrel::rtc {

namespace detail {
class SctpCore;
}

class SctpTransport {
 public:
  enum class State {
    New,         // constructed, start() not called yet
    Connecting,  // INIT sent, waiting for the association
    Connected,   // association up: channels can be opened and used
    Closed,      // closed by us, or shut down / aborted by the remote
    Failed,      // could not connect, or the connection was lost
  };

  // What we accept in one incoming message; advertise it in the SDP as
  // a=max-message-size. Larger incoming messages close their channel.
  static constexpr size_t kLocalMaxMessageSize = 262144;
  // The largest message we send in one piece, whatever the remote allows.
  static constexpr size_t kMaxSendMessageSize = 262144 * 4;

  // Channels an association keeps at once, ours and the remote's, those
  // waiting for the remote to reset its side included: the eight a visit
  // uses and some slack. A remote's open beyond it is refused.
  static constexpr size_t kMaxChannels = 16;
  // Incoming message bytes held, across all channels of an association, for
  // channels whose message handler is not installed yet; a channel that
  // would go past it is closed.
  static constexpr size_t kMaxHeldBytes = 4u << 20;

  // The largest SCTP packet we ever send: browsers built on libwebrtc read
  // each decrypted packet into a 2048-byte buffer, and a larger one breaks
  // the page's connection.
  static constexpr size_t kMaxPacketSize = 2048;

  struct Options {
    uint16_t localPort = 5000;   // a=sctp-port of our description
    uint16_t remotePort = 5000;  // a=sctp-port of the remote description
    // The remote's a=max-message-size (RFC 8841 says 65536 when absent;
    // 0 means "no limit" there and is treated as kMaxSendMessageSize).
    size_t maxMessageSize = 262144;
    Logger logger;
    // True when we are the DTLS client: channels we create take even stream
    // ids, the remote's take odd ones (RFC 8832 section 6).
    bool dtlsClient = false;
    // The least retransmission timeout (0: the stack's, 400 ms: above the
    // 200 ms a browser may hold back an acknowledgement).
    std::chrono::milliseconds minRetransmitTimeout{0};
    // How long the remote has to reset its side of a stream we reset (a
    // channel we closed, an open we refused) before the association is
    // aborted: until it does, the stream stays in use.
    std::chrono::milliseconds remoteResetTimeout{5000};
  };

  // A snapshot of the association's sending side, for diagnostics and
  // benchmarks: what usrsctp reports for the primary path now, and counts of
  // this transport's own.
  struct Stats {
    uint32_t cwnd = 0;        // congestion window, bytes
    uint32_t srttMs = 0;      // smoothed round trip (0: under 1 ms or none yet)
    uint32_t rtoMs = 0;       // retransmission timeout now
    uint32_t peerRwnd = 0;    // the remote's receive window as last advertised, less what is in flight
    uint32_t mtu = 0;         // path MTU usrsctp uses (SCTP packet less its common header)
    uint32_t unacked = 0;     // DATA chunks sent and not yet acknowledged
    // DATA chunks received and not yet handed up (usrsctp's reassembly and
    // stream queues): the receiving side, whatever SCTP_STATUS's name suggests.
    uint32_t undelivered = 0;
    uint64_t dataPackets = 0;           // packets that carried DATA, retransmissions included
    uint64_t retransmittedPackets = 0;  // of those, packets carrying no DATA newer than what went before
    uint64_t tailProbes = 0;
    size_t sendBuffer = 0;
    // Incoming message bytes held for channels without a message handler.
    size_t heldBytes = 0;
    bool connected = false;   // false: only the counts are filled in
  };

  // Makes the transport and its usrsctp socket; fails (with usrsctp's
  // reason) when the socket cannot be made or bound.
  static Result<std::unique_ptr<SctpTransport>> create(Options options, SendDown sendDown);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // A round trip of the path measured before any data (ICE's checks). The
  // send buffer is fitted to it from the start: SCTP's own first
  // measurements may come late (a browser delays acknowledging a lone
  // packet) or from under a queue our data built, and a buffer fitted to
  // those keeps that queue, and its losses, going.
  void setPathRoundTrip(std::chrono::microseconds rtt);
  // Tries SCTP packets of up to `size` bytes (at most kMaxPacketSize) on
  // this path, where the first hop is known to carry them (the caller asks
  // the route) but not yet the whole way nor the remote. Once the
  // association is up a padded HEARTBEAT of that size goes out; when the
  // remote answers it, DATA fills packets of that size: fewer packets for
  // the same data, and a receiving browser pays mostly per packet. No data
  // goes out until the answer comes or its time is up (twice the round trip
  // measured while the association was set up, plus 20 ms: 40 ms to 1 s);
  // an unanswered probe is sent again, at most three in all, and when none
  // is answered packets keep the base size (1212 bytes). Call before
  // start(); sizes at or below the base size change nothing.
  void tryPacketSize(size_t size);
  // The packet size in use: the base size, the tried size once confirmed,
  // or 0 while the trial runs (for tests and diagnostics).
  size_t packetSize() const;

  // Begins the association (sends INIT). Call once, when DTLS is connected.
  // Packets handed to receive() before start() are processed normally
  // (a remote INIT is answered), so the order of the two does not matter.
  void start();

  // One decrypted SCTP packet from the remote. Malformed packets are dropped
  // by usrsctp (checksum, verification tag). Ignored after close().
  void receive(std::string_view packet);

  // Channels the remote opens. Set it before start(); channels announced
  // while no handler is set are held and handed over when one is. An open
  // is refused (its stream reset, nothing announced) when its stream id has
  // our parity (RFC 8832: the DTLS client's channels take even ids, the
  // server's odd ones), when the channel would not be reliable, or when the
  // association already keeps kMaxChannels. Data on a stream whose channel
  // we closed or refused is dropped.
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void onStateChange(std::function<void(State)> fn);

  // Opens a channel of our own (DCEP DATA_CHANNEL_OPEN). Channels are
  // reliable: an init with a retransmission or lifetime limit is refused. It may be created
  // before the association is up; the OPEN goes out once it is. The channel
  // is Connecting until the remote acknowledges it.
  Result<std::shared_ptr<DataChannel>> createDataChannel(DataChannelInit init);
  Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label, std::string protocol = {},
                                                         bool ordered = true);

  State state() const;
  // Tail probes sent: the last packet that carried data, sent once more when
  // nothing came back for about two round trips after it, so a lost last
  // packet of a burst costs a round trip or two instead of a whole
  // retransmission timeout (for tests and diagnostics).
  uint64_t tailProbeCount() const;
  Stats stats() const;
  // Open or connecting channels.
  size_t channelCount() const;
  // Bytes usrsctp may hold for sending, data in flight included. Fitted to
  // the path's shortest round trip once the association is up, and raised
  // while a larger message waits (for tests and diagnostics).
  size_t sendBufferSize() const;

  // Closes every channel and ends the association with an ABORT, then state
  // becomes Closed. The channels' onClose runs inside close() (or, for a
  // channel whose events another thread is delivering at that moment, right
  // after on that thread). Idempotent; safe from any thread.
  void close();

 private:
  explicit SctpTransport(std::shared_ptr<detail::SctpCore> core);
  std::shared_ptr<detail::SctpCore> core_;
};

// "new", "connecting", "connected", "closed", "failed"
const char* sctpStateName(SctpTransport::State s);

}  // namespace ambrel::rtc
