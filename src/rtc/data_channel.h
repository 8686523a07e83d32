// A WebRTC data channel (RFC 8831) carried on one SCTP stream of an
// SctpTransport. Channels are made by the transport: the remote's arrive
// through SctpTransport::onDataChannel, our own come from
// SctpTransport::createDataChannel.
//
// Threads. Every method may be called from any thread. Event callbacks
// (onOpen, onMessage, onBufferedAmountLow, onClose) for one channel never run
// concurrently and keep the order of the events. They run on the stack's
// threads: the thread feeding SctpTransport::receive once that packet
// has been processed, or the SCTP timer thread; never inside a call of the
// user's (send(), close(), installing a handler), never while a lock of
// ours or of usrsctp is held. So a callback may take a lock of its own that
// another thread holds while it calls send() or close(), and callbacks may
// call any method of the channel or of the transport (but must not destroy
// the transport that delivers them). They must not block for long: they hold
// up the stack's thread. Message bodies are moved, not copied, from the SCTP
// layer to the handler.
//
// Messages that arrive before onMessage is installed are held (in order) and
// delivered as soon as it is, so a handler installed a little after the
// channel was announced misses nothing; later events (the close included)
// wait behind them. An onOpen installed on a channel that is already open
// fires once for that handler (soon, on the stack's thread). After onClose
// has run, every handler is dropped (which releases whatever they captured);
// an onClose installed after that runs at once, on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace ambrel::rtc {

namespace detail {
class SctpCore;
}

enum class DataChannelState { Connecting, Open, Closing, Closed };

// "connecting", "open", "closing", "closed"
const char* dataChannelStateName(DataChannelState s);

struct DataChannelInit {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // Partial reliability (at most one of the two; negative means unset):
  // give up after this many retransmissions, or after this many milliseconds.
  int maxRetransmits = -1;
  int maxPacketLifeTimeMs = -1;
  uint16_t priority = 256;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(std::string data, bool binary)>;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  uint16_t id() const { return id_; }
  const std::string& label() const { return init_.label; }
  const std::string& protocol() const { return init_.protocol; }
  bool ordered() const { return init_.ordered; }
  int maxRetransmits() const { return init_.maxRetransmits; }
  int maxPacketLifeTimeMs() const { return init_.maxPacketLifeTimeMs; }
  DataChannelState state() const;

  // The largest message send() accepts: the remote's max-message-size, capped
  // by what this stack sends in one piece (SctpTransport::kMaxSendMessageSize).
  size_t maxMessageSize() const { return maxMessageSize_; }

  // Queues one message (text when binary is false; text should be UTF-8).
  // Empty messages are allowed. Fails with ErrorKind::TooLarge above
  // maxMessageSize(), ErrorKind::Closed when the channel is not open or
  // closing. Messages sent while the channel is still connecting (our own
  // channel waiting for the remote's acknowledgement) are queued and go out
  // in order. Thread-safe; never blocks on the network.
  Status send(std::string_view data, bool binary);
  Status sendText(std::string_view text) { return send(text, false); }
  Status sendBinary(std::string_view bytes) { return send(bytes, true); }

  // Bytes accepted by send() on this channel and not yet handed to SCTP.
  size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(size_t bytes);
  size_t bufferedAmountLowThreshold() const;

  // Fired when the channel becomes open (our own channels, on the remote's
  // acknowledgement); when the channel is already open (a remote channel is
  // open when announced), fired once for the newly installed handler.
  void onOpen(std::function<void()> fn);
  void onMessage(MessageHandler fn);
  // Fired when bufferedAmount() falls from above the threshold to at or below it.
  void onBufferedAmountLow(std::function<void()> fn);
  // Fired once when the channel is closed (by either side, or because the
  // transport closed). Undelivered incoming messages go first.
  void onClose(std::function<void()> fn);

  // Closes the channel: queued messages are still sent, then the stream is
  // reset, which closes the channel on the remote too. Incoming messages
  // held for a message handler that was never installed are dropped, and
  // what still arrives is not kept. Safe to call twice and from any thread.
  void close();

 private:
  friend class detail::SctpCore;
  enum class EventKind { Open, Message, Low, Close };
  struct Event {
    EventKind kind;
    bool binary = false;
    std::string data;
  };
  struct Outgoing {
    std::string data;  // payload as given (may be empty)
    bool binary = false;
    bool dcep = false;  // a DCEP message (OPEN/ACK) rather than user data
  };

  DataChannel(std::weak_ptr<detail::SctpCore> core, uint16_t id, DataChannelInit init,
              size_t maxMessageSize, DataChannelState initial, Logger log);

  // Called by the transport (never with its locks held).
  void deliverOpen();
  void deliverMessage(std::string data, bool binary);
  void deliverLow();
  void deliverClosed();
  // Has drain() run where no lock is held (see SctpCore::scheduleDrain).
  void schedule();
  void drain();

  std::weak_ptr<detail::SctpCore> core_;
  const uint16_t id_;
  const DataChannelInit init_;
  const size_t maxMessageSize_;
  const Logger log_;

  mutable std::mutex mu_;
  DataChannelState state_;
  size_t threshold_ = 0;
  std::function<void()> onOpen_;
  MessageHandler onMessage_;
  std::function<void()> onLow_;
  std::function<void()> onClose_;
  std::deque<Event> events_;  // waiting to be delivered, in order
  std::deque<Outgoing> outgoing_;  // accepted by send(), not yet handed to SCTP
  size_t buffered_ = 0;            // user bytes in outgoing_
  bool acked_ = false;             // our channel: the remote acknowledged the OPEN
  bool resetSent_ = false;         // our side asked to reset the outgoing stream
  size_t heldBytes_ = 0;      // message bytes among events_
  // Held message bytes of all the association's channels (set by the
  // transport; SctpTransport::kMaxHeldBytes).
  std::shared_ptr<std::atomic<size_t>> heldPool_;
  bool draining_ = false;
  bool closeDelivered_ = false;
};

}  // namespace ambrel::rtc
