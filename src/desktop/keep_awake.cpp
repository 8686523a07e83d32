/*
 * Compares the two stored settings with what is held on every pass, and takes or drops the sleep
 * inhibitor when they differ. Whether inhibitor_ is set is the whole record of being held, so
 * repeated passes change nothing.
 */
#include "desktop/keep_awake.h"

#include "config/state.h"

namespace ambrel {

KeepAwake::KeepAwake(System& system, std::string dataDir, Logger log)
    : system_(system), dataDir_(std::move(dataDir)), log_(std::move(log)) {}

KeepAwake::~KeepAwake() { finish(); }

void KeepAwake::step() {
  bool wanted = LoadPublished(dataDir_) && LoadKeepAwake(dataDir_);
  if (!wanted) {
    if (held()) release();
    return;
  }
  if (held()) return;
  auto inhibitor = system_.inhibitSleep();
  if (!inhibitor) {
    if (!warned_) {
      // Never reset, so the warning appears once per object although each later pass tries again.
      warned_ = true;
      log_.warn("keep-awake not available on this system", {{"reason", inhibitor.error()}});
    }
    return;
  }
  inhibitor_ = std::move(*inhibitor);
  log_.info("keep-awake held: the computer will not sleep while published");
}

void KeepAwake::finish() {
  if (held()) release();
}

void KeepAwake::release() {
  inhibitor_->release();
  inhibitor_.reset();
  log_.info("keep-awake released");
}

void RunKeepAwake(const ContextPtr& ctx, const std::string& dataDir, System& system, const Logger& log,
                  Clock::duration every) {
  KeepAwake keep(system, dataDir, log);
  while (!ctx->done()) {
    keep.step();
    if (!ctx->sleepFor(every)) break;
  }
  // The destructor calls finish() too and then finds nothing held.
  keep.finish();
}

}  // namespace ambrel
