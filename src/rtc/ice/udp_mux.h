// One UDP socket shared by every peer connection of the node. A single thread
// owns the socket: it reads datagrams, runs timers and work posted from other
// threads, and hands each datagram to the connection it belongs to:
//   - a probe filter may take it out first (setPacketFilter);
//   - STUN responses go to whoever registered the transaction ID;
//   - STUN requests go to the connection whose local ICE ufrag is the first
//     half of USERNAME;
//   - everything else goes by the remote address, once a connection has
//     registered it (after ICE validated that address).
// Sending is thread-safe and never blocks: a datagram the socket's buffer
// has no room for is dropped (and counted). Work and datagrams run on the
// loop thread; an exception one of them lets out is logged and the loop goes
// on. Timers run on the clock given at open (the steady clock unless told
// otherwise); a clock moved by steps wakes the loop to run what came due.
//
// Threads: the loop thread runs every callback (tasks, timers, datagrams,
// the packet filter); every public method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rtc/ice/mux_clock.h"
#include "rtc/ice/socket_address.h"
#include "rtc/stun/stun.h"

namespace ambrel::rtc {

// Something datagrams can be routed to. Called on the mux's thread only.
class MuxEndpoint {
 public:
  virtual ~MuxEndpoint() = default;
  virtual void receive(std::string_view data, const SocketAddress& from) = 0;
};

class UdpMux : public std::enable_shared_from_this<UdpMux>, private MuxClockWatcher {
 public:
  using TimerId = uint64_t;
  // Returns true when it took the datagram (it then goes nowhere else).
  using PacketFilter = std::function<bool(std::string_view data, const SocketAddress& from)>;

  struct Options {
    uint16_t port = 0;         // 0: any free port
    std::string bindAddress;   // empty: all interfaces, both families
    Logger log = Logger::discard();
    int socketBufferBytes = 4 << 20;
    // What timers run on, and what ICE and DTLS on this socket read the
    // time from; none: the steady clock.
    std::shared_ptr<MuxClock> clock;
  };

  // Binds the port (failing with the system's reason; the caller decides
  // whether to retry with port 0) and starts the loop thread.
  static Result<std::shared_ptr<UdpMux>> open(Options options);
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  uint16_t port() const { return port_; }
  // True when the socket takes IPv6 as well as IPv4.
  bool dualStack() const { return family_ == AF_INET6; }
  const Logger& log() const { return log_; }
  // The clock the timers run on (any thread).
  MuxClock& clock() const { return *clock_; }
  MuxClock::time_point now() const { return clock_->now(); }

  // Stops the loop and closes the socket. Work not yet run is dropped.
  // Safe from any thread (from the loop's own thread it stops after the
  // current task) and more than once.
  void close();
  bool closed() const { return closed_.load(); }

  // Installed filter sees every datagram first, on the loop thread.
  void setPacketFilter(PacketFilter filter);

  // Sends one datagram. Thread-safe; never waits for room in the socket's
  // buffer (a full buffer fails with Unavailable, the datagram dropped).
  Status sendTo(std::string_view data, const SocketAddress& to);
  // Datagrams dropped for want of room in the send buffer.
  uint64_t sendDropCount() const { return sendDrops_.load(); }

  // Runs fn on the loop thread. False (and fn dropped) once closed.
  bool post(std::function<void()> fn);
  bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId_.load(); }
  // Runs fn on the loop thread at (or soon after) the given time. Thread-safe.
  // Times are on clock().
  TimerId addTimer(MuxClock::time_point at, std::function<void()> fn);
  TimerId addTimer(MuxClock::duration after, std::function<void()> fn) { return addTimer(now() + after, std::move(fn)); }
  void cancelTimer(TimerId id);

  // Routing tables (thread-safe). Entries hold weak references.
  void registerUfrag(const std::string& ufrag, std::weak_ptr<MuxEndpoint> ep);
  // Routes datagrams from addr to ep. An address stays with the endpoint
  // that has it while that endpoint lives: false (and nothing changed) when
  // another live endpoint holds it.
  bool registerAddress(const SocketAddress& addr, std::weak_ptr<MuxEndpoint> ep);
  void registerTransaction(const stun::TransactionId& id, std::weak_ptr<MuxEndpoint> ep);
  void unregisterTransaction(const stun::TransactionId& id);
  // Removes every entry of this endpoint.
  void unregister(const MuxEndpoint* ep);

  // Datagrams that matched no endpoint (for tests and diagnostics).
  uint64_t unroutedCount() const { return unrouted_.load(); }

 private:
  UdpMux(int fd, int family, uint16_t port, int wakeFd, Logger log, std::shared_ptr<MuxClock> clock);
  ~UdpMux() override;
  // The clock jumped: look again at the timers (the stepping thread).
  void clockMoved() override { wake(); }
  // The shared pointer's deleter: stops the loop and frees the object (from
  // the loop's own thread, once the running task returns).
  void release();
  void run();
  void wake();
  void dispatch(std::string_view data, const SocketAddress& from);
  std::shared_ptr<MuxEndpoint> route(std::string_view data, const SocketAddress& from);
  // Runs fn, logging what it throws.
  void runGuarded(const std::function<void()>& fn, const char* what);

  std::shared_mutex fdMu_;  // shared for sending, exclusive to close the socket
  int fd_;
  const int family_;
  const uint16_t port_;
  int wakeFd_;
  Logger log_;
  const std::shared_ptr<MuxClock> clock_;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> loopThreadId_{};
  std::mutex joinMu_;
  std::thread thread_;
  bool selfDelete_ = false;  // loop thread only

  std::mutex mu_;  // tasks, timers, filter, routes
  std::vector<std::function<void()>> tasks_;
  std::map<std::pair<MuxClock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, MuxClock::time_point> timerIndex_;
  TimerId nextTimer_ = 1;
  std::shared_ptr<PacketFilter> filter_;
  std::unordered_map<std::string, std::weak_ptr<MuxEndpoint>> byUfrag_;
  std::unordered_map<std::string, std::weak_ptr<MuxEndpoint>> byAddress_;
  std::unordered_map<std::string, std::weak_ptr<MuxEndpoint>> byTransaction_;
  std::atomic<uint64_t> unrouted_{0};
  std::atomic<uint64_t> sendDrops_{0};
};

}  // namespace ambrel::rtc
