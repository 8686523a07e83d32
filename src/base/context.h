// A cancellable context with an optional deadline and children: canceling a
// context cancels every context derived from it. Long-running loops take one
// and end when it ends; waits use its stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace ambrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never canceled, no deadline.
  static ContextPtr background();
  static std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFn> withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFn> withTimeout(const ContextPtr& parent, Clock::duration timeout);

  bool done() const;
  // "context canceled" (Canceled) or "context deadline exceeded"
  // (DeadlineExceeded) once done; an empty Error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (nullopt without one).
  std::optional<Clock::duration> remaining() const;

  // Becomes stop-requested when the context ends.
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps for d or until the context ends; true when the whole time passed.
  bool sleepFor(Clock::duration d) const;
  // Waits on cv (lock held) until pred() holds, the context ends, or d passes.
  // Returns pred().
  template <class Lock, class Pred>
  bool waitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    return cv.wait_for(lock, token(), d, std::move(pred));
  }
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }

  // Runs f once when the context ends (at once if it already has), on the
  // thread that ends it. Keep the returned handle alive for as long as f may run.
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> onDone(std::function<void()> f) const;

  void cancel() { cancelWith(ErrorKind::Canceled); }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  void cancelWith(ErrorKind why);
  void attach(const ContextPtr& child);

  mutable std::mutex mu_;
  std::stop_source source_;
  ErrorKind why_ = ErrorKind::Other;
  bool done_ = false;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  friend class DeadlineTimer;
};

}  // namespace ambrel
