// The shape every layer of the stack has (ICE over the shared UDP socket,
// DTLS over ICE, SCTP over DTLS), and the state each of them keeps.
//
// A layer
//  - is made with its lower layer's outgoing function (SendDown): DTLS with
//    ICE's send, SCTP with DTLS's send. ICE sits on the shared socket and is
//    made with the UdpMux itself, whose sendTo() it calls for each address;
//  - starts with start();
//  - takes incoming bytes from below with receive();
//  - takes outgoing bytes from above with send(), where a layer carries
//    bytes for one above it (ICE, DTLS; SCTP's users send on data channels);
//  - hands incoming bytes up through onData(fn), where it has any (ICE,
//    DTLS; SCTP hands messages to its data channels);
//  - has state() and one state callback, onStateChange(fn), kept by a
//    LayerState below; the state enum is the layer's own;
//  - ends with close(): the state becomes Closed and the callback says so
//    (an SCTP association that failed stays Failed: its final states are
//    final).
// What only one layer has stays its own: ICE's gathering and selected-pair
// callbacks, SCTP's data channels.
//
// Threads, one rule for every layer: a layer's callbacks run on the thread
// that drives it, which is the thread calling into it (receive(), start(),
// close(), ...) or the thread its timers run on; never while a lock of the
// layer's is held, so a callback may call back into any layer. For ICE and
// DTLS both are the mux's loop thread (their timers are the mux's, and the
// peer connection calls them there). For SCTP the timers run on the SCTP
// runtime's timer thread (sctp_runtime.h): what they bring (a lost
// association, the outcome of a packet-size probe) and what a data channel
// user's call brings (its send or close, which may come from any thread
// holding any lock) is told on that thread; what a packet brings is told on
// the thread inside receive(), once usrsctp is done with the packet.
// send() may be called from any thread; the outgoing function it ends in is
// called on that thread, never under the layer's lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace ambrel::rtc {

// Carries a layer's outgoing bytes to the layer below.
using SendDown = std::function<void(std::string_view)>;

// A layer's state and its state callback. The state is read without a lock
// (any thread); changes are made one at a time, and the callback runs after
// the change with no lock held: at once (set) or where the layer chooses
// (change, then run the Change returned).
template <class S>
class LayerState {
 public:
  using Callback = std::function<void(S)>;

  // A change that was made, with the callback to tell it to (none when the
  // state did not change or no callback was set).
  class Change {
   public:
    Change() = default;
    explicit operator bool() const { return changed_; }
    S state() const { return state_; }
    S from() const { return from_; }  // the state before it
    bool hasCallback() const { return changed_ && fn_ != nullptr; }
    void operator()() const {
      if (changed_ && fn_) fn_(state_);
    }

   private:
    friend class LayerState;
    Callback fn_;
    S state_{}, from_{};
    bool changed_ = false;
  };

  explicit LayerState(S initial) : state_(initial) {}
  LayerState(const LayerState&) = delete;
  LayerState& operator=(const LayerState&) = delete;

  S get() const { return state_.load(); }

  // Any thread; nullptr drops the callback. A change made before this
  // returns may still be told to the callback set before.
  void onChange(Callback fn) {
    std::lock_guard l(mu_);
    fn_ = std::move(fn);
  }

  // Moves to `next` when it differs from the state now and allowed(now)
  // holds. The caller runs the Change with no lock held.
  template <class Allowed>
  [[nodiscard]] Change change(S next, Allowed allowed) {
    Change c;
    std::lock_guard l(mu_);
    const S now = state_.load();
    if (now == next || !allowed(now)) return c;
    state_.store(next);
    c.fn_ = fn_;
    c.state_ = next;
    c.from_ = now;
    c.changed_ = true;
    return c;
  }
  [[nodiscard]] Change change(S next) {
    return change(next, [](S) { return true; });
  }

  // change(), told at once on this thread; true when the state changed.
  template <class Allowed>
  bool set(S next, Allowed allowed) {
    Change c = change(next, allowed);
    c();
    return bool(c);
  }
  bool set(S next) {
    return set(next, [](S) { return true; });
  }

 private:
  std::mutex mu_;  // the callback, and one change at a time
  Callback fn_;
  std::atomic<S> state_;
};

}  // namespace ambrel::rtc
