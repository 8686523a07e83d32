// Internal: the process-wide usrsctp runtime behind every SctpCore, and the
// per-thread bookkeeping that keeps callbacks out of usrsctp's locks. Not
// part of the module's interface.
//
// Threads. usrsctp runs without threads of its own: one timer thread of the
// Runtime drives its timers every 30 ms (every 250 ms while no association
// lives), runs posted work at once, and ticks each live association
// (send-buffer fitting, packet-size probes, tail probes, missed sends),
// sooner when one asks for a moment of its own. Entry points (a packet
// handed in, a channel user's send or close, the timer thread's tick) open
// a Scope; usrsctp output and callbacks that come up inside run when the
// outermost Scope on that thread ends, with no lock of ours or of usrsctp
// held. Work started by a channel user's call is delivered on the timer
// thread instead, since the caller may hold a lock its callbacks take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <usrsctp.h>

namespace ambrel::rtc {

class DataChannel;

namespace detail {

class SctpCore;

// Defaults usrsctp is started with, which each association also sets on
// its own socket.
// usrsctp hands over an unfinished incoming message once this much of it is
// in: one byte more than the largest message we accept, so only messages we
// refuse anyway are ever delivered in pieces.
inline constexpr uint32_t kPartialDeliveryPoint = 262144 + 1;  // SctpTransport::kLocalMaxMessageSize + 1
// The receive buffer: nothing is allocated up front; it bounds what one
// association advertises as its window, and so what a remote can make it
// hold. usrsctp starts partial delivery at half of it at the latest, so it
// is twice the partial-delivery point, plus room for the bookkeeping of a
// message's chunks and for the next message to start arriving.
inline constexpr uint32_t kRecvBuffer = 2 * kPartialDeliveryPoint + (64u << 10);
// Chunks usrsctp keeps queued for reassembly and delivery: a full window of
// full-sized chunks is about 500, of small ones a few thousand.
inline constexpr uint32_t kMaxChunksOnQueue = 4096;
// Streams in each direction. Browsers pick the lowest free ids, and a visit
// keeps few channels, so this leaves ample room.
inline constexpr uint16_t kStreams = 1024;
inline constexpr uint32_t kRtoInitialMs = 1000;
// Packets the congestion window starts with.
inline constexpr uint32_t kInitialWindowPackets = 10;
inline constexpr uint32_t kRtoMaxMs = 10000;

// Work held back until the outermost entry point on a thread ends: either a
// channel whose events want delivering, or another callback.
struct Deferred {
  std::shared_ptr<DataChannel> channel;
  std::function<void()> call;
};

struct ThreadState {
  int scopeDepth = 0;     // nesting of our entry points on this thread
  int callbackDepth = 0;  // nesting of usrsctp callbacks on this thread
  // The outermost entry point is a channel user's call (send, close): the
  // events it produced are delivered on the SCTP thread, not inside it.
  bool userScope = false;
  std::vector<std::shared_ptr<SctpCore>> toFlush;
  std::vector<const SctpCore*> entered;
  std::deque<Deferred> deferred;
};

extern thread_local ThreadState tls;

// Marks an entry point. usrsctp output produced inside is sent when the
// outermost scope ends, outside every usrsctp lock; so are the callbacks
// (channel events, new channels) that came up inside, in the order they came
// up, with no lock of ours or of usrsctp held.
class Scope {
 public:
  enum Kind { Stack, User };
  explicit Scope(Kind kind = Stack) {
    if (tls.scopeDepth++ == 0) tls.userScope = kind == User;
  }
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Inside a usrsctp callback on this thread.
class CallbackMark {
 public:
  CallbackMark() { ++tls.callbackDepth; }
  ~CallbackMark() { --tls.callbackDepth; }
  CallbackMark(const CallbackMark&) = delete;
  CallbackMark& operator=(const CallbackMark&) = delete;
};

// usrsctp, started once for the process, and its timer thread. Associations
// are known by an id usrsctp hands back to the callbacks below.
class Runtime {
 public:
  using Clock = std::chrono::steady_clock;
  static Runtime& get();

  uintptr_t add(const std::shared_ptr<SctpCore>& core);
  void remove(uintptr_t id);
  std::shared_ptr<SctpCore> find(uintptr_t id);
  // Work for the timer thread (closing a socket from inside a callback).
  void post(std::function<void()> fn);
  // Output produced on a thread outside our entry points: flushed at once
  // on the timer thread.
  void markDirty(std::shared_ptr<SctpCore> core);
  // Has the timer thread tick no later than `at` (a deadline that came up
  // between ticks, earlier than any it knew of).
  void hurry(Clock::time_point at);
  // Ticks of the timer thread so far (for tests and diagnostics).
  uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  Runtime();
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  uintptr_t nextId_ = 1;
  std::unordered_map<uintptr_t, std::weak_ptr<SctpCore>> cores_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<SctpCore>> dirty_;
  Clock::time_point wakeAt_ = Clock::time_point::min();  // when the timer thread ticks next
  std::thread thread_;
  std::atomic<uint64_t> ticks_{0};
};

// Delivers the work on the timer thread, in order.
void runDeferredOnTimerThread(std::deque<Deferred> work);

// Has the core's output sent when the outermost scope on this thread ends,
// or by the timer thread's next tick outside any scope.
void queueFlush(const std::shared_ptr<SctpCore>& core);

// usrsctp's callbacks: a socket's received data and send space (ulp is the
// association's id).
int receiveTrampoline(struct socket* sock, union sctp_sockstore addr, void* data, size_t datalen,
                      struct sctp_rcvinfo rcv, int flags, void* ulp) noexcept;
int sendSpaceTrampoline(struct socket* sock, uint32_t free, void* ulp) noexcept;

}  // namespace detail
}  // namespace ambrel::rtc
