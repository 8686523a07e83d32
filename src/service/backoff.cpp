/*
 * Sleeps and adds random jitter for Pacing, using the context and randomUint64 when a hook is
 * unset.
 */
#include "service/backoff.h"

#include "base/crypto.h"

namespace ambrel {

bool Pacing::wait(const ContextPtr& ctx, Clock::duration d) const {
  if (sleep) return sleep(ctx, d);
  return ctx->sleepFor(d);
}

Clock::duration Pacing::jittered(Clock::duration d) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return d;
  // With 10 ns the span is 6, so extra runs from 0 to 5.
  uint64_t span = static_cast<uint64_t>(ns / 2) + 1;
  uint64_t extra = random ? random(span) : randomUint64(span);
  return d + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(extra));
}

}  // namespace ambrel
