// Two SctpTransports joined in memory: each direction is a queue drained by
// its own thread (as a network would), which can hold packets back, drop a
// share of them, or stop delivering to a transport about to be destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "rtc/sctp/sctp_transport.h"

namespace ambrel::rtc::testing {

class Link {
 public:
  Link() : thread_([this] { run(); }) {}
  ~Link() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  void setTarget(SctpTransport* t) {
    std::lock_guard d(deliverMu_);  // waits for a delivery in progress elsewhere
    std::lock_guard l(mu_);
    target_ = t;
  }
  void push(std::string_view p) {
    std::lock_guard l(mu_);
    if (tap_) tap_(p);
    if (maxPacket_ > 0 && p.size() > maxPacket_) {
      ++tooLarge_;  // a path with a smaller MTU
      return;
    }
    largest_ = std::max(largest_, p.size());
    if (drop_ && drop_(p)) return;
    if (lossPercent_ > 0 && std::uniform_int_distribution<int>(0, 99)(rng_) < lossPercent_) return;
    q_.emplace_back(p);
    ++packets_;
    cv_.notify_all();
  }
  void pause(bool on) {
    std::lock_guard l(mu_);
    paused_ = on;
    cv_.notify_all();
  }
  void setLoss(int percent) {
    std::lock_guard l(mu_);
    lossPercent_ = percent;
  }
  size_t packets() {
    std::lock_guard l(mu_);
    return packets_;
  }
  // Packets larger than this are lost (0: no limit).
  void setMaxPacket(size_t n) {
    std::lock_guard l(mu_);
    maxPacket_ = n;
  }
  size_t tooLarge() {
    std::lock_guard l(mu_);
    return tooLarge_;
  }
  // The largest packet passed on.
  size_t largest() {
    std::lock_guard l(mu_);
    return largest_;
  }
  // True: this packet is lost (under the link's lock).
  void setDrop(std::function<bool(std::string_view)> fn) {
    std::lock_guard l(mu_);
    drop_ = std::move(fn);
  }
  // Sees every packet sent, under the link's lock.
  void setTap(std::function<void(std::string_view)> fn) {
    std::lock_guard l(mu_);
    tap_ = std::move(fn);
  }
  std::function<void(std::string_view)> sender() {
    return [this](std::string_view p) { push(p); };
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (!paused_ && !q_.empty()); });
      if (stop_) return;
      std::string p = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      {
        std::lock_guard d(deliverMu_);
        SctpTransport* t;
        {
          std::lock_guard l2(mu_);
          t = target_;
        }
        if (t) t->receive(p);
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::recursive_mutex deliverMu_;  // a delivery may retarget its own link
  std::condition_variable cv_;
  std::deque<std::string> q_;
  SctpTransport* target_ = nullptr;
  bool paused_ = false;
  bool stop_ = false;
  int lossPercent_ = 0;
  size_t packets_ = 0;
  size_t maxPacket_ = 0;
  size_t tooLarge_ = 0;
  size_t largest_ = 0;
  std::function<void(std::string_view)> tap_;
  std::function<bool(std::string_view)> drop_;
  std::mt19937 rng_{12345};
  std::thread thread_;
};

// a is the DTLS client (even channel ids), b the server (odd ids).
struct Pair {
  explicit Pair(size_t aMax = 262144, size_t bMax = 262144,
                std::chrono::milliseconds minRetransmitTimeout = std::chrono::milliseconds(0)) {
    SctpTransport::Options oa;
    oa.minRetransmitTimeout = minRetransmitTimeout;
    oa.maxMessageSize = aMax;
    oa.dtlsClient = true;
    oa.logger = Logger::discard();
    SctpTransport::Options ob;
    ob.minRetransmitTimeout = minRetransmitTimeout;
    ob.maxMessageSize = bMax;
    ob.dtlsClient = false;
    ob.logger = Logger::discard();
    a = std::move(*SctpTransport::create(oa, ab.sender()));
    b = std::move(*SctpTransport::create(ob, ba.sender()));
    ab.setTarget(b.get());
    ba.setTarget(a.get());
  }
  ~Pair() {
    ab.setTarget(nullptr);
    ba.setTarget(nullptr);
    a.reset();
    b.reset();
  }
  void start() {
    a->start();
    b->start();
  }
  void destroyA() {
    ba.setTarget(nullptr);
    a.reset();
  }
  void destroyB() {
    ab.setTarget(nullptr);
    b.reset();
  }

  Link ab, ba;  // a→b, b→a; declared first so they outlive the transports
  std::unique_ptr<SctpTransport> a, b;
};

}  // namespace ambrel::rtc::testing
