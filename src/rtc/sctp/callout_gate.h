// Keeps an association's work and its end apart. Every entry point, timer
// tick and usrsctp callback enters the gate before it touches the
// association and leaves it after; the end shuts the gate, after which
// nothing enters, and waits for what is inside on other threads to leave.
// What the ending thread itself is inside of (further up its own stack,
// say a callback that destroys the transport) cannot leave while it waits,
// so the end says how many of those there are and does not wait for them.
//
// Threads: any. One lock, and a condition to wait on it; nothing is called
// under it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ambrel::rtc::detail {

class CalloutGate {
 public:
  // False once shut: then do nothing.
  bool enter();
  void leave();
  // Shuts the gate and waits until no more than `mine` are inside (the
  // caller's own). False when it was shut already (nothing waited for).
  bool shut(int mine);
  bool isShut() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  bool shut_ = false;
};

}  // namespace ambrel::rtc::detail
