/*
 * Runs one UDP socket from a poll loop and gives other threads the means to feed it. Callers put
 * tasks, timers and routes into tables under mu_, and an eventfd ends the loop's poll when it must
 * look again. Each turn of run() reads datagrams, then runs posted tasks, then due timers, with
 * mu_ released around the callbacks so that they may call back in. The descriptor has a lock of
 * its own: senders share it, and the loop takes it alone to close the socket on its way out.
 */
#include "rtc/ice/udp_mux.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::rtc {

namespace {

// The first half of a STUN request's USERNAME ("local:remote"), without a full
// parse; empty when there is none.
std::string_view usernamePrefix(std::string_view d) {
  // Walks the attributes after the fixed header. Each has a 4-byte head, type and length in
  // network byte order, and the length leaves out the padding.
  size_t pos = stun::kHeaderSize;
  while (pos + 4 <= d.size()) {
    uint16_t type = uint16_t((uint8_t(d[pos]) << 8) | uint8_t(d[pos + 1]));
    uint16_t len = uint16_t((uint8_t(d[pos + 2]) << 8) | uint8_t(d[pos + 3]));
    // A length that runs past the datagram ends the walk before substr() could cut the value
    // short.
    if (pos + 4 + len > d.size()) return {};
    if (type == stun::kUsername) {
      std::string_view u = d.substr(pos + 4, len);
      // Without a colon find() gives npos and the whole value is returned: "ab:cd" gives "ab",
      // "ab" gives "ab". The view points into the datagram.
      return u.substr(0, u.find(':'));
    }
    // Values are padded to 4 bytes: one of length 5 moves pos by 4 + 8 = 12.
    pos += 4 + ((size_t(len) + 3) & ~size_t(3));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<UdpMux>> UdpMux::open(Options options) {
  std::optional<SocketAddress> bindAddr;
  if (!options.bindAddress.empty()) {
    bindAddr = SocketAddress::parse(options.bindAddress, options.port);
    if (!bindAddr) return fail("listen udp: bad address " + quote(options.bindAddress), ErrorKind::Invalid);
  }
  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Only a system without IPv6 falls back to IPv4; other failures, such as too many open files,
  // are reported as they are.
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return fail(errnoError(errno, "listen udp"));
  // With V6ONLY off, IPv4 peers reach this socket as mapped addresses. It has to be set before
  // bind().
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (options.socketBufferBytes > 0) {
    int n = options.socketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  }
  // The wildcard has to be of the family that was opened, or the conversion below would refuse it.
  SocketAddress any = bindAddr ? *bindAddr : *SocketAddress::parse(family == AF_INET6 ? "::" : "0.0.0.0", options.port);
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (!any.toSockaddr(family, ss, sl)) {
    ::close(fd);
    return fail("listen udp: IPv6 is not available", ErrorKind::Unavailable);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    // errno is saved first, since close() may overwrite it.
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, fmt::format("listen udp :{}", options.port)));
  }
  // With port 0 the kernel picks the port at bind(), so the real one is read back here for port().
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
  auto local = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), bl);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "eventfd"));
  }
  auto clock = options.clock ? options.clock : std::make_shared<SteadyMuxClock>();
  // The deleter is release() and not a plain delete, because the last reference may go away on the
  // loop thread, which cannot join itself.
  std::shared_ptr<UdpMux> mux(
      new UdpMux(fd, family, local ? local->port() : options.port, wakeFd, options.log, std::move(clock)),
      [](UdpMux* m) { m->release(); });
  mux->clock_->watch(std::shared_ptr<MuxClockWatcher>(mux, static_cast<MuxClockWatcher*>(mux.get())));
  // The thread gets a raw pointer: a shared one would keep the count above zero while the loop
  // runs, and release() would not come to stop it.
  mux->thread_ = std::thread([m = mux.get()] { m->run(); });
  return mux;
}

UdpMux::UdpMux(int fd, int family, uint16_t port, int wakeFd, Logger log, std::shared_ptr<MuxClock> clock)
    : fd_(fd), family_(family), port_(port), wakeFd_(wakeFd), log_(std::move(log)), clock_(std::move(clock)) {}

// Only the eventfd is left to close; run() closes the socket. It lasts as long as the object
// because wake() may be called until then.
UdpMux::~UdpMux() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Off the loop, close() has joined the thread by the time of the delete. On the loop it only sets
// the flag and returns, and run() does the rest.
void UdpMux::release() {
  close();
  if (onLoopThread()) {
    // The last reference went away inside a task of the loop: the loop
    // finishes that task and then deletes the object itself.
    selfDelete_ = true;
    return;
  }
  delete this;
}

void UdpMux::close() {
  // Only the first caller wakes the loop, but later callers still go on to the join, so they too
  // return after the loop has ended.
  if (!closed_.exchange(true)) wake();
  if (onLoopThread()) return;
  std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

// The eventfd adds up writes until the loop reads it, so several wakes may end just one poll. A
// write refused for a full counter loses nothing: the descriptor is readable then.
void UdpMux::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

void UdpMux::setPacketFilter(PacketFilter filter) {
  std::lock_guard lock(mu_);
  filter_ = filter ? std::make_shared<PacketFilter>(std::move(filter)) : nullptr;
}

Status UdpMux::sendTo(std::string_view data, const SocketAddress& to) {
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (!to.toSockaddr(family_, ss, sl)) return fail("send udp: no IPv6 on this socket", ErrorKind::Unavailable);
  // Held across sendto() so that the loop cannot close the descriptor, and the system hand its
  // number to another file, in the middle of a send.
  std::shared_lock lock(fdMu_);
  if (fd_ < 0) return fail("send udp: socket closed", ErrorKind::Closed);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
    if (n >= 0) return ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send buffer is full. Waiting for room would hold up every peer
      // sending through this socket (and the loop, when it is the sender):
      // the datagram is lost as on a congested link, and the protocols above
      // send it again.
      sendDrops_.fetch_add(1, std::memory_order_relaxed);
      return fail("send udp: socket buffer full", ErrorKind::Unavailable);
    }
    return fail(errnoError(errno, "send udp", to.toString()));
  }
}

// True means queued, not run: a close() that comes before the task's turn drops it.
bool UdpMux::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    tasks_.push_back(std::move(fn));
  }
  wake();
  return true;
}

UdpMux::TimerId UdpMux::addTimer(MuxClock::time_point at, std::function<void()> fn) {
  bool earliest = false;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return 0;
    id = nextTimer_++;
    // The id in the key lets timers of the same time stand side by side, in the order they were
    // added. timerIndex_ keeps the time, from which cancelTimer() rebuilds the key.
    timers_.emplace(std::make_pair(at, id), std::move(fn));
    timerIndex_.emplace(id, at);
    earliest = timers_.begin()->first.second == id;
  }
  // Only a new first timer shortens the wait: with one due in 50 ms, adding one for 80 ms needs no
  // wake, one for 30 ms does. On the loop thread the timeout is worked out again before the next
  // poll anyway.
  if (earliest && !onLoopThread()) wake();
  return id;
}

void UdpMux::cancelTimer(TimerId id) {
  if (id == 0) return;
  // Declared before the lock, so the callback's captures are destroyed after mu_ is released and
  // may call the mux. A timer already taken out by run() is not found: cancelling neither stops
  // nor awaits it.
  std::function<void()> drop;
  std::lock_guard lock(mu_);
  auto it = timerIndex_.find(id);
  if (it == timerIndex_.end()) return;
  auto t = timers_.find({it->second, id});
  if (t != timers_.end()) {
    drop = std::move(t->second);
    timers_.erase(t);
  }
  timerIndex_.erase(it);
}

void UdpMux::registerUfrag(const std::string& ufrag, std::weak_ptr<MuxEndpoint> ep) {
  std::lock_guard lock(mu_);
  // A later registration replaces the earlier one, unlike registerAddress().
  byUfrag_[ufrag] = std::move(ep);
}

bool UdpMux::registerAddress(const SocketAddress& addr, std::weak_ptr<MuxEndpoint> ep) {
  std::shared_ptr<MuxEndpoint> holder;  // released after the lock: its destructor may take it
  std::lock_guard lock(mu_);
  auto& slot = byAddress_[addr.key()];
  holder = slot.lock();
  if (holder && holder != ep.lock()) return false;
  slot = std::move(ep);
  return true;
}

void UdpMux::registerTransaction(const stun::TransactionId& id, std::weak_ptr<MuxEndpoint> ep) {
  std::lock_guard lock(mu_);
  byTransaction_[stun::transactionKey(id)] = std::move(ep);
}

void UdpMux::unregisterTransaction(const stun::TransactionId& id) {
  std::lock_guard lock(mu_);
  byTransaction_.erase(stun::transactionKey(id));
}

void UdpMux::unregister(const MuxEndpoint* ep) {
  std::lock_guard lock(mu_);
  for (auto* table : {&byUfrag_, &byAddress_, &byTransaction_}) {
    for (auto it = table->begin(); it != table->end();) {
      // An endpoint calling from its destructor can no longer be locked, so its entries go by the
      // !p test, along with those of other dead endpoints.
      auto p = it->second.lock();
      if (!p || p.get() == ep) {
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A STUN message whose ID or ufrag finds no live endpoint falls through to the address table, as
// do other STUN classes.
std::shared_ptr<MuxEndpoint> UdpMux::route(std::string_view data, const SocketAddress& from) {
  std::lock_guard lock(mu_);
  if (stun::looksLikeStun(data)) {
    uint16_t type = uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
    auto cls = stun::classOf(type);
    if (cls == stun::MessageClass::Success || cls == stun::MessageClass::Error) {
      auto it = byTransaction_.find(std::string(data.substr(8, 12)));
      if (it != byTransaction_.end()) {
        if (auto ep = it->second.lock()) return ep;
      }
    } else if (cls == stun::MessageClass::Request) {
      std::string_view ufrag = usernamePrefix(data);
      if (!ufrag.empty()) {
        auto it = byUfrag_.find(std::string(ufrag));
        if (it != byUfrag_.end()) {
          if (auto ep = it->second.lock()) return ep;
        }
      }
    }
  }
  auto it = byAddress_.find(from.key());
  if (it != byAddress_.end()) return it->second.lock();
  return nullptr;
}

void UdpMux::dispatch(std::string_view data, const SocketAddress& from) {
  std::shared_ptr<PacketFilter> filter;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs without mu_ and outlives a setPacketFilter() that replaces it during
    // the call.
    filter = filter_;
  }
  if (filter && (*filter)(data, from)) return;
  auto ep = route(data, from);
  if (!ep) {
    unrouted_++;
    return;
  }
  ep->receive(data, from);
}

void UdpMux::runGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_.error("udp mux: a callback failed", {{"in", what}, {"error", e.what()}});
  } catch (...) {
    log_.error("udp mux: a callback failed", {{"in", what}, {"error", "unknown exception"}});
  }
}

void UdpMux::run() {
  loopThreadId_.store(std::this_thread::get_id());
  std::vector<char> buf(65536);
  while (!closed_.load()) {
    int timeoutMs = -1;
    {
      std::lock_guard lock(mu_);
      if (!tasks_.empty()) {
        timeoutMs = 0;
      } else if (!timers_.empty()) {
        // A clock that only moves by steps gives no limit: its step wakes us.
        auto ahead = timers_.begin()->first.first - clock_->now();
        if (ahead <= MuxClock::duration::zero()) {
          timeoutMs = 0;
        } else if (auto limit = clock_->sleepLimit(ahead)) {
          auto us = std::chrono::duration_cast<std::chrono::microseconds>(*limit).count();
          // Rounded up, so 1500 µs waits 2 ms; rounding down would wake before the timer is due
          // and poll again for nothing.
          timeoutMs = us <= 0 ? 0 : int((us + 999) / 1000);
        }
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    // After EINTR the turn goes on with n below 0, which skips both descriptors but still runs
    // tasks and timers.
    if (n < 0 && errno != EINTR) {
      log_.error("udp mux poll failed", {{"error", errnoText(errno)}});
      break;
    }
    if (closed_.load()) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      ssize_t r = ::read(wakeFd_, &v, sizeof v);
      (void)r;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      // At most 256 datagrams a turn, so a flood cannot hold up tasks and timers; the rest wait in
      // the socket buffer and end the next poll at once.
      for (int i = 0; i < 256 && !closed_.load(); i++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (got < 0) break;
        auto from = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
        if (!from) continue;
        // The view points into buf, which the next recvfrom() overwrites, so a receiver has to
        // copy what it keeps.
        runGuarded([&] { dispatch(std::string_view(buf.data(), size_t(got)), *from); }, "datagram");
      }
    }
    // Posted work, then due timers.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      // Tasks posted by these tasks land in the emptied list and run next turn, after timers and
      // datagrams had theirs.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (closed_.load()) break;
      runGuarded(t, "task");
    }
    tasks.clear();
    // Read once, so a timer that sets itself again for a later time waits for the next turn and
    // cannot keep this loop going.
    auto now = clock_->now();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (timers_.empty() || timers_.begin()->first.first > now) break;
        auto it = timers_.begin();
        // Taken out of both tables before it runs, so cancelling it from inside its own callback
        // does nothing.
        fn = std::move(it->second);
        timerIndex_.erase(it->first.second);
        timers_.erase(it);
      }
      if (closed_.load()) break;
      runGuarded(fn, "timer");
    }
  }
  {
    std::unique_lock lock(fdMu_);
    ::close(fd_);
    fd_ = -1;
  }
  // Drop what is left; endpoints' captured state goes with it.
  {
    // Swapped out under mu_ but destroyed after it, since the captures' destructors may call the
    // mux.
    std::vector<std::function<void()>> tasks;
    decltype(timers_) timers;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
      timers.swap(timers_);
      timerIndex_.clear();
    }
  }
  // Checked last, because dropping the work above may release the last reference too. The thread
  // is detached first: destroying a joinable std::thread ends the process.
  if (selfDelete_) {
    thread_.detach();
    delete this;
  }
}

}  // namespace ambrel::rtc
