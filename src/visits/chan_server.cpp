/*
 * Serves one channel's requests in turn on a task of its own, while the channel's callbacks do no
 * more than fill a slot, set a flag or cancel. A message goes through enqueue into pending_,
 * serveLoop takes it out, and the serve function answers with send and body. mu_ guards pending_
 * and lowSignal_, and cv_ wakes the serving task for either. Cancelling the context is the common
 * stop signal, which ends both waits.
 */
#include "visits/chan_server.h"

#include <exception>

namespace ambrel {

ChanServer::ChanServer(ContextPtr ctx, CancelFn cancel, VisitChannelPtr dc, std::shared_ptr<VisitStats> stats,
                       Logger log, std::string name, ChanTimings timings)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      dc_(std::move(dc)),
      stats_(std::move(stats)),
      log_(std::move(log)),
      name_(std::move(name)),
      timings_(timings) {}

ChanServer::~ChanServer() { cancel_(); }

std::shared_ptr<ChanServer> ChanServer::create(const ContextPtr& visitCtx, VisitChannelPtr dc,
                                               std::shared_ptr<VisitStats> stats, const Logger& log, std::string name,
                                               ChanTimings timings) {
  auto [ctx, cancel] = Context::withCancel(visitCtx);
  Logger chanLog = log.with({{"channel", dc->label()}});
  // dc is copied here, not moved, because the lines below still use it.
  std::shared_ptr<ChanServer> s(new ChanServer(std::move(ctx), std::move(cancel), dc, std::move(stats),
                                               std::move(chanLog), std::move(name), timings));
  dc->setBufferedAmountLowThreshold(kBufferedLowThreshold);
  // The server owns the channel that holds this callback, so a strong pointer in it would keep
  // both alive for good.
  std::weak_ptr<ChanServer> weak = s;
  dc->onBufferedAmountLow([weak] {
    if (auto self = weak.lock()) self->postLow();
  });
  return s;
}

void ChanServer::start(ServeFn serve, TaskGroup& tasks) {
  std::weak_ptr<ChanServer> weak = weak_from_this();
  dc_->onMessage([weak](std::string_view data, bool binary) {
    if (auto self = weak.lock()) self->enqueue(data, binary);
  });
  dc_->onClose([weak] {
    if (auto self = weak.lock()) self->stop();
  });
  // The task holds a strong pointer, so the server lives while serveLoop runs even if the caller
  // drops its own.
  auto self = shared_from_this();
  try {
    tasks.spawn([self, serve = std::move(serve)] { self->serveLoop(serve); });
  } catch (const std::exception& e) {
    // Without a task nobody would reach the close at the end of serveLoop, so the channel is
    // closed here.
    log_.error("cannot start channel task", {{"error", e.what()}});
    stop();
    dc_->close();
  }
}

void ChanServer::serveLoop(const ServeFn& serve) {
  for (;;) {
    ChannelRequest req;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, ctx_->token(), [&] { return pending_.has_value(); });
      // The context is tested first: a request still waiting when it ends is dropped.
      if (ctx_->done() || !pending_) break;
      req = std::move(*pending_);
      // A moved-from optional still holds a value, so without the reset the loop would serve an
      // empty request next. Emptying the slot before serving also lets one more request wait
      // meanwhile.
      pending_.reset();
    }
    // Stays false when serve throws, so a failed request closes the channel.
    bool keep = false;
    try {
      keep = serve(*this, req);
    } catch (const std::exception& e) {
      log_.error("channel request failed", {{"error", e.what()}});
    }
    if (!keep || ctx_->done()) break;
  }
  // Cancelling before closing makes enqueue ignore messages that still arrive.
  stop();
  dc_->close();
}

void ChanServer::enqueue(std::string_view data, bool binary) {
  {
    std::lock_guard lock(mu_);
    if (ctx_->done()) return;
    if (!pending_) {
      pending_ = ChannelRequest{binary, std::string(data)};
      cv_.notify_all();
      return;
    }
  }
  log_.warn(name_ + " channel flooded, closing");
  stop();
}

void ChanServer::stop() { cancel_(); }

void ChanServer::postLow() {
  std::lock_guard lock(mu_);
  // The flag stays set until waitForRoom takes it, so a signal that comes before the wait is not
  // lost; a stale one costs just one extra look at the amount.
  lowSignal_ = true;
  cv_.notify_all();
}

bool ChanServer::sendText(std::string_view text) { return static_cast<bool>(dc_->sendText(text)); }

bool ChanServer::sendEncoded(const Result<std::string>& encoded) {
  if (!encoded) return false;
  return sendText(*encoded);
}

bool ChanServer::waitForRoom() {
  using Clock = std::chrono::steady_clock;
  size_t amount = dc_->bufferedAmount();
  if (amount <= kMaxBuffered) return true;
  size_t lastAmount = amount;
  Clock::time_point lastProgress = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Wakes on the low signal or after recheck. The signal comes below 256 KiB but 1 MiB is
      // enough to go on, so a fall to 900000 bytes is noticed by the recheck.
      cv_.wait_for(lock, ctx_->token(), timings_.recheck, [&] { return lowSignal_; });
      lowSignal_ = false;
    }
    if (ctx_->done()) return false;
    amount = dc_->bufferedAmount();
    if (amount <= kMaxBuffered) return true;
    // Each new lowest amount restarts the stall time: with the defaults, 1500000 bytes unchanged
    // for 30 seconds gives false, while a slow but steady reader is kept.
    if (amount < lastAmount) {
      lastAmount = amount;
      lastProgress = Clock::now();
      continue;
    }
    if (Clock::now() - lastProgress >= timings_.stall) return false;
  }
}

bool ChanServer::body(BodyReader& reader, std::string_view done) {
  if (buf_.size() != kBodyChunk) buf_.resize(kBodyChunk);
  for (;;) {
    if (ctx_->done()) return false;
    size_t filled = 0;
    bool eof = false;
    // Short reads are gathered into full messages: 20000 bytes go out as 16384 and 3616, however
    // the reader splits them.
    while (filled < kBodyChunk) {
      auto n = reader.read(buf_.data() + filled, kBodyChunk - filled);
      if (!n) {
        log_.warn("closing " + name_ + " channel: read failed", {{"error", n.error()}});
        // Leaving without the done message keeps a partial body from looking complete.
        return false;
      }
      if (*n == 0) {
        eof = true;
        break;
      }
      filled += *n;
    }
    if (filled > 0) {
      if (!waitForRoom()) {
        // A channel that is already ending needs no explanation.
        if (!ctx_->done()) log_.warn("closing " + name_ + " channel: visitor not reading");
        return false;
      }
      if (!dc_->sendBinary(std::string_view(buf_.data(), filled))) return false;
      stats_->sent(static_cast<int64_t>(filled));
    }
    if (eof) break;
  }
  return sendText(done);
}

}  // namespace ambrel
