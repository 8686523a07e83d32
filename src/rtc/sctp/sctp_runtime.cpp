#include "rtc/sctp/sctp_runtime.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "rtc/sctp/sctp_core.h"
#include "rtc/sctp/send_limit.h"

namespace ambrel::rtc::detail {

namespace {

// How often the timer thread wakes while associations live, and while none
// do. usrsctp's own timers (retransmission, at least 400 ms; delayed SACK,
// 20 ms; heartbeat) fire at the first tick after they are due, and those
// started between ticks count from the tick before: each may be off by up to
// a tick, which none of them minds. A wake-up costs more than the work it
// finds: on a slow, lossy path ticks of 10 ms were about a quarter of the
// CPU the node spent per MiB sent. What wants more precision asks for its
// own moment (SctpCore::nextTick, Runtime::hurry).
constexpr auto kTick = std::chrono::milliseconds(30);
constexpr auto kIdleTick = std::chrono::milliseconds(250);
// How often the send buffer is fitted to the path.
constexpr auto kSendLimitEvery = std::chrono::milliseconds(100);

int onConnOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf) noexcept;

}  // namespace

thread_local ThreadState tls;

// ---- Per-thread bookkeeping -------------------------------------------------

Scope::~Scope() {
  if (--tls.scopeDepth != 0) return;
  ++tls.scopeDepth;  // flushing and callbacks may re-enter
  while (!tls.toFlush.empty() || !tls.deferred.empty()) {
    if (!tls.toFlush.empty()) {
      auto cores = std::move(tls.toFlush);
      tls.toFlush.clear();
      for (auto& c : cores) c->flushOut();
      continue;
    }
    if (tls.userScope) {
      // Not on the caller's thread: it may hold a lock its callbacks take.
      auto work = std::move(tls.deferred);
      tls.deferred.clear();
      runDeferredOnTimerThread(std::move(work));
      continue;
    }
    Deferred d = std::move(tls.deferred.front());
    tls.deferred.pop_front();
    try {
      if (d.channel) {
        SctpCore::drainChannel(*d.channel);
      } else if (d.call) {
        d.call();
      }
    } catch (...) {
    }
  }
  --tls.scopeDepth;
  tls.userScope = false;
}

// ---- The process-wide usrsctp runtime --------------------------------------

Runtime& Runtime::get() {
  // Never destroyed: the timer thread runs for the life of the process.
  static Runtime* rt = new Runtime();
  return *rt;
}

uintptr_t Runtime::add(const std::shared_ptr<SctpCore>& core) {
  std::lock_guard l(mu_);
  uintptr_t id = nextId_++;
  cores_[id] = core;
  wakeAt_ = Clock::time_point::min();  // from idle ticks to live ones
  cv_.notify_all();
  return id;
}

void Runtime::remove(uintptr_t id) {
  std::lock_guard l(mu_);
  cores_.erase(id);
}

std::shared_ptr<SctpCore> Runtime::find(uintptr_t id) {
  std::lock_guard l(mu_);
  auto it = cores_.find(id);
  return it == cores_.end() ? nullptr : it->second.lock();
}

void Runtime::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  tasks_.push_back(std::move(fn));
  cv_.notify_all();
}

void Runtime::markDirty(std::shared_ptr<SctpCore> core) {
  std::lock_guard l(mu_);
  dirty_.push_back(std::move(core));
  wakeAt_ = Clock::time_point::min();
  cv_.notify_all();
}

void Runtime::hurry(Clock::time_point at) {
  std::lock_guard l(mu_);
  if (at >= wakeAt_) return;
  wakeAt_ = at;
  cv_.notify_all();
}

Runtime::Runtime() {
  // No threads of usrsctp's own for timers: our thread drives them.
  usrsctp_init_nothreads(0, &onConnOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(1);
  // Every channel is reliable: partial reliability is not offered, and no
  // FORWARD-TSN reaches usrsctp (chunk_filter.h).
  usrsctp_sysctl_set_sctp_pr_enable(0);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
  usrsctp_sysctl_set_sctp_recvspace(kRecvBuffer);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // Ten packets in the first flight, as TCP starts (RFC 6928) and browsers'
  // own SCTP does, rather than usrsctp's three: a page and its first
  // resources reach a visitor a round trip or two sooner.
  usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindowPackets);
  // usrsctp holds the window to what is in flight plus this many packets
  // whenever it sends (its default is four): the first flight after a pause
  // would otherwise never be the window it starts with.
  usrsctp_sysctl_set_sctp_max_burst_default(kInitialWindowPackets);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
  // Above the 200 ms a browser may hold back a SACK: a shorter minimum made
  // spurious T3 timeouts (each one resets the congestion window) against Chromium.
  usrsctp_sysctl_set_sctp_rto_min_default(400);
  usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

void Runtime::run() {
  auto last = Clock::now();
  auto lastFit = last;
  auto next = last;  // the moment the last tick planned for the next
  for (;;) {
    std::vector<std::function<void()>> tasks;
    std::vector<std::shared_ptr<SctpCore>> dirty, live;
    {
      std::unique_lock l(mu_);
      wakeAt_ = std::min(wakeAt_, next);
      while (tasks_.empty() && Clock::now() < wakeAt_) cv_.wait_until(l, wakeAt_);
      // From here until the next wait, hurry() collects earlier moments.
      wakeAt_ = Clock::time_point::max();
      ticks_.fetch_add(1, std::memory_order_relaxed);
      tasks.swap(tasks_);
      dirty.swap(dirty_);
      live.reserve(cores_.size());
      for (auto& [id, w] : cores_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    Scope scope;
    for (auto& t : tasks) {
      try {
        t();
      } catch (...) {
      }
    }
    auto now = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      last += std::chrono::milliseconds(ms);
      CallbackMark mark;  // callbacks from timers count as inside usrsctp
      usrsctp_handle_timers(static_cast<uint32_t>(ms));
    }
    for (auto& c : dirty) tls.toFlush.push_back(c);
    const bool fit = now - lastFit >= kSendLimitEvery;
    if (fit) lastFit = now;
    for (auto& c : live) {
      if (fit) c->adjustSendLimit();
      c->applyPendingSendLimit();
      c->probeTick(now);
      c->tailProbeTick(now);
      c->resetTick(now);
      if (c->wantsPump()) c->pump();  // in case a send-space callback was missed
      if (c->hasOutput()) tls.toFlush.push_back(c);
    }
    next = now + (live.empty() ? kIdleTick : kTick);
    for (auto& c : live) next = std::min(next, c->nextTick(now));
  }
}

void runDeferredOnTimerThread(std::deque<Deferred> work) {
  auto shared = std::make_shared<std::deque<Deferred>>(std::move(work));
  Runtime::get().post([shared] {
    // Runs inside the timer thread's scope: hand the work to it, in order.
    for (auto& d : *shared) tls.deferred.push_back(std::move(d));
  });
}

void queueFlush(const std::shared_ptr<SctpCore>& core) {
  if (tls.scopeDepth > 0) {
    for (auto& c : tls.toFlush) {
      if (c == core) return;
    }
    tls.toFlush.push_back(core);
  } else {
    Runtime::get().markDirty(core);
  }
}

// ---- usrsctp's callbacks ----------------------------------------------------

namespace {

int onConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) noexcept {
  try {
    auto core = Runtime::get().find(reinterpret_cast<uintptr_t>(addr));
    if (!core) return 0;  // a transport already gone: drop
    core->onOutput(buffer, length);
    queueFlush(core);
  } catch (...) {
  }
  return 0;
}

}  // namespace

int receiveTrampoline(struct socket*, union sctp_sockstore, void* data, size_t datalen, struct sctp_rcvinfo rcv,
                      int flags, void* ulp) noexcept {
  if (data == nullptr) return 1;  // end of the association's data
  try {
    CallbackMark mark;
    if (auto core = Runtime::get().find(reinterpret_cast<uintptr_t>(ulp))) {
      if (core->enter()) {
        try {
          core->onReceive(data, datalen, rcv.rcv_sid, ntohl(rcv.rcv_ppid), rcv.rcv_tsn, flags);
        } catch (const std::exception& e) {
          core->log().error("sctp receive failed", {{"error", e.what()}});
        } catch (...) {
        }
        core->leave();
      }
    }
  } catch (...) {
  }
  std::free(data);
  return 1;
}

int sendSpaceTrampoline(struct socket*, uint32_t, void* ulp) noexcept {
  try {
    CallbackMark mark;
    if (auto core = Runtime::get().find(reinterpret_cast<uintptr_t>(ulp))) {
      if (core->enter()) {
        try {
          core->onSendSpace();
        } catch (...) {
        }
        core->leave();
      }
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace ambrel::rtc::detail
