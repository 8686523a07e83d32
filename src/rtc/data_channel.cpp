/*
 * Connects an application's handlers to the SCTP core for one data channel. Outgoing messages wait
 * in outgoing_ while the core is notified; what comes in arrives through the deliver methods,
 * becomes an entry in events_, and reaches the handlers from drain, which runs them in queue
 * order. mu_ guards the state, both queues and the handlers. The core is held weakly, so a channel
 * may outlive it. The close event is the last one delivered: after it the handlers are dropped.
 */
#include "rtc/data_channel.h"

#include <exception>

#include "rtc/sctp/sctp_core.h"
#include "rtc/sctp/sctp_transport.h"

namespace ambrel::rtc {

const char* dataChannelStateName(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "closed";
}

DataChannel::DataChannel(std::weak_ptr<detail::SctpCore> core, uint16_t id, DataChannelInit init,
                         size_t maxMessageSize, DataChannelState initial, Logger log)
    : core_(std::move(core)),
      id_(id),
      init_(std::move(init)),
      maxMessageSize_(maxMessageSize),
      log_(std::move(log)),
      state_(initial) {}

DataChannel::~DataChannel() {
  // Returns the bytes of messages that were held but never delivered; otherwise they would count
  // against the shared total after this channel is gone.
  if (heldPool_) heldPool_->fetch_sub(heldBytes_);
}

DataChannelState DataChannel::state() const {
  std::lock_guard l(mu_);
  return state_;
}

Status DataChannel::send(std::string_view data, bool binary) {
  if (data.size() > maxMessageSize_) {
    return fail("message of " + std::to_string(data.size()) + " bytes is larger than the channel's limit of " +
                    std::to_string(maxMessageSize_) + " bytes",
                ErrorKind::TooLarge);
  }
  {
    std::lock_guard l(mu_);
    // Connecting is accepted too: messages sent before the channel opens wait in outgoing_.
    if (state_ != DataChannelState::Open && state_ != DataChannelState::Connecting) {
      return fail(std::string("data channel is ") + dataChannelStateName(state_), ErrorKind::Closed);
    }
    outgoing_.push_back(Outgoing{std::string(data), binary, false});
    buffered_ += data.size();
  }
  // Called with mu_ released, so the core can use the channel's locking methods from here.
  if (auto core = core_.lock()) core->channelWantsSend();
  return ok();
}

size_t DataChannel::bufferedAmount() const {
  std::lock_guard l(mu_);
  return buffered_;
}

void DataChannel::setBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard l(mu_);
  threshold_ = bytes;
}

size_t DataChannel::bufferedAmountLowThreshold() const {
  std::lock_guard l(mu_);
  return threshold_;
}

void DataChannel::onOpen(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    // The handlers have been dropped for good by now; one stored here would never run, and its
    // captures could keep the channel alive.
    if (closeDelivered_) return;
    const bool tell = fn && state_ == DataChannelState::Open;
    onOpen_ = std::move(fn);
    if (!tell) return;
    // Already open: this handler learns it too, unless an open event is
    // still on its way (it will see that one). Ahead of held messages, which
    // may wait for a message handler.
    for (const auto& ev : events_) {
      if (ev.kind == EventKind::Open) return;
    }
    events_.push_front(Event{EventKind::Open, false, {}});
  }
  schedule();
}

void DataChannel::onMessage(MessageHandler fn) {
  {
    std::lock_guard l(mu_);
    if (closeDelivered_) return;
    onMessage_ = std::move(fn);
    // Passing an empty handler makes later messages wait again, so there is nothing to release in
    // that case.
    if (!onMessage_ || events_.empty()) return;
  }
  schedule();  // releases held messages
}

void DataChannel::onBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (!closeDelivered_) onLow_ = std::move(fn);
}

void DataChannel::onClose(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!closeDelivered_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  // Already closed and reported: tell this late handler at once.
  if (fn) fn();
}

void DataChannel::close() {
  {
    std::lock_guard l(mu_);
    if (state_ == DataChannelState::Closing || state_ == DataChannelState::Closed) return;
    state_ = DataChannelState::Closing;
    // drain stops at a message that has no handler, so held messages would keep the close event
    // from ever being delivered. With a handler installed, queued messages stay and are delivered
    // ahead of it.
    if (!onMessage_) {
      // Closed by its user, who never read: what it held is let go.
      std::erase_if(events_, [](const Event& ev) { return ev.kind == EventKind::Message; });
      if (heldPool_) heldPool_->fetch_sub(heldBytes_);
      heldBytes_ = 0;
    }
  }
  if (auto core = core_.lock()) {
    core->channelWantsClose(id_);
  } else {
    // With the core gone nobody else would report the end, so the channel goes straight to Closed.
    deliverClosed();
  }
}

void DataChannel::deliverOpen() {
  {
    std::lock_guard l(mu_);
    if (closeDelivered_) return;
    events_.push_back(Event{EventKind::Open, false, {}});
  }
  schedule();
}

void DataChannel::deliverMessage(std::string data, bool binary) {
  bool overflow = false;
  {
    std::lock_guard l(mu_);
    // Closing: we closed it, and what still comes is dropped.
    if (state_ != DataChannelState::Open && state_ != DataChannelState::Connecting) return;
    // Incoming bytes held for channels whose message handler is not
    // installed yet: past the association's bound the channel is closed
    // rather than growing without bound.
    const size_t pooled = heldPool_ ? heldPool_->load() : heldBytes_;
    if (!onMessage_ && pooled + data.size() > SctpTransport::kMaxHeldBytes) {
      overflow = true;
    } else {
      // Counted even when a handler is installed, because drain subtracts the size of whatever
      // message it takes out.
      heldBytes_ += data.size();
      if (heldPool_) heldPool_->fetch_add(data.size());
      events_.push_back(Event{EventKind::Message, binary, std::move(data)});
    }
  }
  if (overflow) {
    log_.warn("closing data channel: nobody reads its messages", {{"label", init_.label}});
    // close() locks mu_ itself, which is why the overflow is only noted above and acted on here.
    close();
    return;
  }
  schedule();
}

void DataChannel::deliverLow() {
  {
    std::lock_guard l(mu_);
    if (closeDelivered_ || !onLow_) return;
    events_.push_back(Event{EventKind::Low, false, {}});
  }
  schedule();
}

// Drops unsent messages and queues the close event behind whatever was received earlier, so that
// is delivered first. The state check keeps a second call from queuing a second close event.
void DataChannel::deliverClosed() {
  {
    std::lock_guard l(mu_);
    if (state_ == DataChannelState::Closed) return;
    state_ = DataChannelState::Closed;
    outgoing_.clear();
    buffered_ = 0;
    events_.push_back(Event{EventKind::Close, false, {}});
  }
  schedule();
}

// shared_from_this needs a shared_ptr that already owns the channel, so this must not be reached
// from the constructor.
void DataChannel::schedule() { detail::SctpCore::scheduleDrain(shared_from_this()); }

// Handlers run with mu_ released, so they may call send, close or the setters on this same
// channel. draining_ stays set meanwhile, and a drain started by such a call or by another thread
// returns at once; its event is not lost, because the loop looks at events_ again under the lock
// after each handler.
void DataChannel::drain() {
  std::unique_lock l(mu_);
  if (draining_) return;  // the thread draining now delivers ours too, in order
  draining_ = true;
  while (!events_.empty()) {
    // Events behind the held message, the close event included, wait with it to keep the order;
    // onMessage schedules the next drain.
    if (events_.front().kind == EventKind::Message && !onMessage_) break;  // held for the handler
    Event ev = std::move(events_.front());
    events_.pop_front();
    std::function<void()> simple;
    MessageHandler message;
    switch (ev.kind) {
      // Copied, not referenced, so that a handler may replace itself while it runs without
      // destroying the function being executed.
      case EventKind::Open: simple = onOpen_; break;
      case EventKind::Message:
        // Subtracted before the handler is called, since the data is moved into it.
        heldBytes_ -= ev.data.size();
        if (heldPool_) heldPool_->fetch_sub(ev.data.size());
        message = onMessage_;
        break;
      case EventKind::Low: simple = onLow_; break;
      case EventKind::Close:
        simple = onClose_;
        closeDelivered_ = true;
        break;
    }
    l.unlock();
    try {
      if (message) {
        message(std::move(ev.data), ev.binary);
      } else if (simple) {
        simple();
      }
    } catch (const std::exception& e) {
      log_.error("data channel callback failed", {{"label", init_.label}, {"error", e.what()}});
    } catch (...) {
      log_.error("data channel callback failed", {{"label", init_.label}});
    }
    // The copies are released before locking again, because destroying their captures may run code
    // that calls into this channel.
    simple = nullptr;
    message = nullptr;
    l.lock();
    if (ev.kind == EventKind::Close) {
      // Drop every handler (outside the lock): that breaks cycles through
      // captures of the channel itself.
      auto a = std::move(onOpen_);
      auto b = std::move(onMessage_);
      auto c = std::move(onLow_);
      auto d = std::move(onClose_);
      // A moved-from std::function has an unspecified value, so the members are emptied
      // explicitly.
      onOpen_ = nullptr;
      onMessage_ = nullptr;
      onLow_ = nullptr;
      onClose_ = nullptr;
      events_.clear();
      if (heldPool_) heldPool_->fetch_sub(heldBytes_);
      heldBytes_ = 0;
      l.unlock();
      a = nullptr;
      b = nullptr;
      c = nullptr;
      d = nullptr;
      l.lock();
    }
  }
  draining_ = false;
}

}  // namespace ambrel::rtc
