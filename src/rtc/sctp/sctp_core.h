// Internal: one SCTP association, the state behind an SctpTransport, shared
// with its DataChannels. Not part of the module's interface.
//
// Threads: the transport's callers (packets in, start, channels made, close),
// the channels' users (send, close) and the runtime's timer thread (its
// ticks, usrsctp's timers; sctp_runtime.h). usrsctp is started without
// threads of its own: its callbacks run on whichever of these threads is
// inside it. The members below say which of them call.
//
// Locks. What has state of its own is a unit with one lock, under which it
// calls nothing out: the gate between work and the end (CalloutGate), the
// outgoing packets and the turn to send them (PacketQueue), the state and
// its callback (LayerState), the send-buffer fitting (SendLimitFit), the
// larger-packet trial (PacketSizeTrial), tail probing (TailProbe). The
// association keeps two locks of its own:
//  - mu_: the channels, the handlers, the stream resets, the pump's turn and
//    the incoming messages being put together. Never held into usrsctp:
//    usrsctp calls back (received data, send space) under its own locks and
//    those callbacks take mu_, so holding it into usrsctp would order the
//    two both ways.
//  - ioMu_: held while usrsctp is handed a packet, our connect or our
//    ABORT. usrsctp takes two of its own locks in opposite orders when an
//    ABORT we send meets incoming packets of the same association on another
//    thread; and no packet may reach usrsctp before our connect (the
//    remote's INIT would be answered with an ABORT). Recursive: an abort can
//    come up inside a callback of the packet this thread is handing in.
//    Inside a usrsctp callback it is only tried, never waited for (the
//    abort then goes from the timer thread).
// Order: ioMu_, then usrsctp's locks, then mu_, a channel's lock or a unit's.
// Callbacks never run under any of them (setState, deferCallback).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "rtc/data_channel.h"
#include "rtc/layer.h"
#include "rtc/sctp/callout_gate.h"
#include "rtc/sctp/message_assembler.h"
#include "rtc/sctp/packet_queue.h"
#include "rtc/sctp/packet_size_trial.h"
#include "rtc/sctp/send_limit.h"
#include "rtc/sctp/tail_probe.h"
#include "rtc/sctp/sctp_transport.h"

struct socket;

namespace ambrel::rtc::detail {

class SctpCore : public std::enable_shared_from_this<SctpCore> {
 public:
  using State = SctpTransport::State;

  SctpCore(SctpTransport::Options options, SendDown sendDown);
  ~SctpCore();

  // Creates and binds the usrsctp socket; usrsctp's reason when it refuses.
  Status open();

  void start();
  void receive(std::string_view packet);
  void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void setOnStateChange(std::function<void(State)> fn);
  Result<std::shared_ptr<DataChannel>> createChannel(DataChannelInit init);
  State state() const;
  size_t channelCount() const;
  // Closes every channel, aborts the association; the socket stays until kill().
  void close();
  // Ends all callbacks and waits for those running elsewhere; then the
  // usrsctp socket is closed (now, or on the timer thread when called from
  // inside a usrsctp callback).
  void kill();

  // From DataChannel (no locks held by the caller).
  void channelWantsSend();
  void channelWantsClose(uint16_t id);
  // The channel has events to deliver: at the end of the outermost entry
  // point on this thread, or on the SCTP thread when the caller is a user of
  // the channel or outside the stack. Never under a lock of ours or usrsctp's.
  static void scheduleDrain(std::shared_ptr<DataChannel> ch);
  static void drainChannel(DataChannel& ch);

  // From the usrsctp trampolines.
  void onOutput(const void* buf, size_t len);
  // `first`: the TSN that names the message (the same for all its pieces).
  void onReceive(const void* data, size_t len, uint16_t sid, uint32_t ppid, uint32_t first, int flags);
  void onSendSpace();

  // Sends what usrsctp queued for output; calls for one core never overlap.
  void flushOut();
  // Hands queued channel messages (and stream resets) to usrsctp.
  void pump();
  bool wantsPump() const;
  bool hasOutput();
  // Called now and then on the SCTP thread: fits the send buffer, and so the
  // most data in flight, to the shortest round trip seen (sendLimitFor).
  void adjustSendLimit();
  // The send buffer as set now (for tests and diagnostics).
  uint32_t sendLimit() const;
  // A change of the send buffer asked for (requestSendLimit) or one that had
  // to wait for a pump to end (SCTP thread).
  void applyPendingSendLimit();
  // A round trip measured elsewhere on the path (whole milliseconds).
  void seedRoundTrip(uint32_t ms);
  // Larger packets: see SctpTransport::tryPacketSize. probeTick runs now and
  // then on the SCTP thread: it sends the probes and acts on their fate.
  void tryPacketSize(size_t size);
  void probeTick(std::chrono::steady_clock::time_point now);
  size_t packetSize() const;
  // Time to look whether the tail of a burst went unanswered (SCTP thread).
  void tailProbeTick(std::chrono::steady_clock::time_point now);
  // The latest the SCTP thread should tick again for this association (after
  // a tick at `now`): soon while the packet-size trial holds data back or a
  // send-buffer change waits, at the tail's probe time, or whenever.
  std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point now) const;
  uint64_t tailProbeCount() const { return tail_.counts().probes; }
  // Aborts the association when the remote left a stream we reset
  // unanswered for longer than Options::remoteResetTimeout (SCTP thread).
  void resetTick(std::chrono::steady_clock::time_point now);
  SctpTransport::Stats stats();

  // Entered/left around every callout and usrsctp call; false once killed.
  bool enter();
  void leave();

  uintptr_t id() const { return id_; }
  struct socket* sock() const { return sock_; }
  const Logger& log() const { return log_; }

 private:
  void handleNotification(const void* data, size_t len);
  void handleAssocChange(uint16_t sacState, uint16_t outbound, uint16_t inbound);
  void handleStreamReset(uint16_t flags, const uint16_t* list, size_t n);
  void handleDcep(uint16_t sid, std::string_view msg);
  void handleData(uint16_t sid, uint32_t ppid, std::string&& data);
  // Moves the state on (Closed and Failed are final) and tells it.
  void setState(State s);
  // Tells a change of state: now, or, inside a usrsctp callback, once the
  // outermost entry point on this thread ends; never under a lock.
  void tell(LayerState<State>::Change change);
  // Runs fn now, or, inside a usrsctp callback, once the outermost entry
  // point on this thread ends.
  static void deferCallback(std::function<void()> fn);
  void failAllChannels();
  void announce(std::shared_ptr<DataChannel> ch);
  std::shared_ptr<DataChannel> findChannel(uint16_t sid);
  void removeChannel(uint16_t sid);
  void abortAssociation();
  // A remote doing what no browser does: told once per association (a
  // warning), then only at debug level.
  // stream: the stream it came on, or -1.
  void noteHostile(const char* what, int stream = -1);
  // Refuses a remote's open on sid: its stream is reset and nothing is
  // announced. Under mu_.
  void refuseLocked(uint16_t sid);
  // Whether data on sid belongs to a channel that takes it (open or
  // connecting).
  bool takesData(uint16_t sid);
  void sendAbort();
  // Sends one message; 0 sent, 1 would block, -1 failed (logged).
  int sendOne(uint16_t sid, uint32_t ppid, bool unordered, int maxRtx, int maxLifeMs, const std::string& payload);
  bool sendResets(const std::vector<uint16_t>& sids);
  // Sets the send buffer to what the path needs, or more while a message
  // larger than that waits to go (usrsctp takes a message whole or not at
  // all). On the SCTP thread only, never inside a usrsctp callback.
  void applySendLimit();
  // Has applySendLimit() run on the SCTP thread soon (from anywhere, also
  // inside a usrsctp callback).
  void requestSendLimit();

  const SctpTransport::Options opts_;
  const SendDown sendDown_;
  Logger log_;
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;
  size_t maxSend_;

  // Work on the association against its end.
  CalloutGate gate_;

  // usrsctp handed a packet, our connect or our ABORT (see above).
  std::recursive_mutex ioMu_;
  // The connect went out: set once under ioMu_, read on every packet in.
  std::atomic<bool> started_{false};

  // Packets usrsctp produced (and probes of ours), waiting for flushOut.
  PacketQueue out_;

  // The association's state and its callback.
  LayerState<State> state_{State::New};

  // Channels, handlers, stream resets, the pump's turn (see above).
  mutable std::mutex mu_;
  bool closed_ = false;
  uint16_t maxOutStreams_ = 0;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::vector<std::shared_ptr<DataChannel>> unannounced_;
  std::vector<uint16_t> resetQueue_;   // outgoing streams to reset
  bool resetInFlight_ = false;
  // Streams we reset first, waiting for the remote to reset its side: since
  // when (time_point::max() while our request has not gone out yet).
  std::map<uint16_t, std::chrono::steady_clock::time_point> awaitingReset_;
  bool pumping_ = false;
  bool pumpAgain_ = false;
  bool wantsPump_ = false;  // blocked or resets left: the timer thread pumps again
  // Incoming bytes held for channels without a message handler yet, shared
  // by all the association's channels (SctpTransport::kMaxHeldBytes).
  const std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> hostileTold_{false};
  // Incoming messages being put together.
  sctp::MessageAssembler assembler_{SctpTransport::kLocalMaxMessageSize};

  // Fitting the send buffer to the path.
  SendLimitFit fit_;
  // Trying a larger packet size.
  PacketSizeTrial trial_;
  // Tail probing, and the counts of packets that carried data.
  TailProbe tail_;
};

}  // namespace ambrel::rtc::detail
