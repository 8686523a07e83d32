// The packets an association produced, waiting to go out, and the turn of
// sending them. usrsctp hands its packets over while it holds locks of its
// own; they are queued here and sent once the thread is out of usrsctp, so
// the function sending them (DTLS, then the socket) never runs under a lock
// of usrsctp's or ours. One thread sends at a time, so packets keep their
// order and calls of the sending function never overlap; a thread finding
// another one sending leaves its packets to it rather than wait.
//
// Threads: push() from any thread (usrsctp's output, on whatever thread runs
// usrsctp; the SCTP timer thread's probes); flush() from any thread;
// takeRest() on the thread ending the association. One lock guards the
// queue and the turn; it is never held while a packet is sent.
#pragma once

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ambrel::rtc::detail {

class PacketQueue {
 public:
  void push(std::string packet);
  bool empty() const;

  // Sends what is queued, a batch at a time, with no lock held: open() is
  // asked before each batch (false: the batch goes back to the front and the
  // flush stops), send(packet) runs for each packet, close() after each
  // batch sent. Returns at once when another thread is flushing: that one
  // sends these packets too, after its own.
  template <class Open, class Send, class Close>
  void flush(Open open, Send send, Close close);

  // The end: waits until no other thread is flushing and takes what is left,
  // for the caller to send. From inside a flush's send() on this thread (the
  // association destroyed from inside its own output) it takes nothing.
  std::vector<std::string> takeRest();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;  // a flush ended
  std::vector<std::string> out_;
  bool flushing_ = false;
  std::thread::id flusher_;
};

template <class Open, class Send, class Close>
void PacketQueue::flush(Open open, Send send, Close close) {
  std::unique_lock l(mu_);
  if (flushing_) return;  // the thread flushing now sends ours too
  flushing_ = true;
  flusher_ = std::this_thread::get_id();
  std::vector<std::string> batch;
  while (!out_.empty()) {
    batch.swap(out_);
    l.unlock();
    if (!open()) {
      l.lock();
      out_.insert(out_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      break;
    }
    for (auto& p : batch) send(p);
    close();
    batch.clear();
    l.lock();
  }
  flushing_ = false;
  flusher_ = {};
  idle_.notify_all();
}

}  // namespace ambrel::rtc::detail
