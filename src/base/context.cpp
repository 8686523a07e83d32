/*
 * Builds trees of contexts and ends them, by an explicit call or when a deadline passes. Deriving
 * a context registers it with its parent, and a deadline still ahead also puts it on one shared
 * timer thread. Both routes end in cancelWith, which marks the context done, wakes waiters through
 * its stop token and then descends to the children. Parent and timer hold weak pointers, so
 * neither keeps a derived context alive.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace ambrel {

// One thread for every deadline in the process: it cancels contexts whose
// deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Clock::time_point when, const ContextPtr& ctx) {
    std::lock_guard lk(mu_);
    // The thread sleeps until the earliest deadline it knows, so it needs waking only when the new
    // one comes sooner: with 10 s queued, adding 5 s notifies and adding 20 s does not.
    bool first = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, ctx);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    if (first) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = timers_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<Context> w = timers_.begin()->second;
      timers_.erase(timers_.begin());
      // cancelWith runs stop callbacks on this thread, and one that derives a context with a
      // deadline calls add(), which would deadlock if mu_ were still held.
      lk.unlock();
      if (auto c = w.lock()) c->cancelWith(ErrorKind::DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> timers_;
  std::thread thread_;
};

ContextPtr Context::background() {
  static ContextPtr bg = std::make_shared<Context>();
  return bg;
}

void Context::attach(const ContextPtr& child) {
  bool already;
  ErrorKind why;
  {
    // done_ is read and the child added under one lock, so a concurrent cancelWith either finds
    // the child in children_ or has already set done_, and the child is ended below.
    std::lock_guard lk(mu_);
    already = done_;
    why = why_;
    if (!already) {
      // Drop children that are gone, so a long-lived parent does not grow.
      if (children_.size() > 16 && children_.size() % 16 == 0) {
        std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      }
      children_.push_back(child);
    }
  }
  if (already) child->cancelWith(why);
}

std::pair<ContextPtr, CancelFn> Context::withCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>();
  if (parent) {
    c->deadline_ = parent->deadline_;
    parent->attach(c);
  }
  std::weak_ptr<Context> w = c;
  return {c, [w] {
            if (auto x = w.lock()) x->cancel();
          }};
}

std::pair<ContextPtr, CancelFn> Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // A parent that ends no later decides the outcome, so no timer entry is needed.
  if (parent && parent->deadline_ && *parent->deadline_ <= deadline) return withCancel(parent);
  auto c = std::make_shared<Context>();
  c->deadline_ = deadline;
  if (parent) parent->attach(c);
  if (Clock::now() >= deadline) {
    c->cancelWith(ErrorKind::DeadlineExceeded);
  } else {
    DeadlineTimer::get().add(deadline, c);
  }
  std::weak_ptr<Context> w = c;
  return {c, [w] {
            if (auto x = w.lock()) x->cancel();
          }};
}

std::pair<ContextPtr, CancelFn> Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancelWith(ErrorKind why) {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    why_ = why;
    // The children are taken out under the lock but cancelled after it: a stop callback that calls
    // done() on this context would otherwise deadlock on mu_.
    kids.swap(children_);
  }
  source_.request_stop();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->cancelWith(why);
  }
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  if (!done_) return Error();
  if (why_ == ErrorKind::DeadlineExceeded) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return Error("context canceled", ErrorKind::Canceled);
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::sleepFor(Clock::duration d) const {
  std::mutex m;
  // The _any variant is needed because its waits accept a stop token, so ending the context wakes
  // the sleeper early.
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (cv.wait_until(lk, token(), until, [] { return false; })) return true;
    if (token().stop_requested()) return false;
  }
  return true;
}

std::unique_ptr<Context::Callback> Context::onDone(std::function<void()> f) const {
  return std::make_unique<Callback>(token(), std::move(f));
}

}  // namespace ambrel
