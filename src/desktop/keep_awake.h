// Keep-awake: while the site is published and the owner's keep-awake
// preference is on, hold the system's sleep inhibitor.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "desktop/system.h"

namespace ambrel {

// One pass at a time, driven by RunKeepAwake (or by a test). Not thread-safe:
// one thread calls it.
class KeepAwake {
 public:
  KeepAwake(System& system, std::string dataDir, Logger log);
  ~KeepAwake();

  // Reads the `published` and `keepawake` files afresh and acquires or
  // releases to match.
  void step();
  // Releases what is held.
  void finish();
  bool held() const { return inhibitor_ != nullptr; }

 private:
  void release();

  System& system_;
  std::string dataDir_;
  Logger log_;
  std::unique_ptr<Inhibitor> inhibitor_;
  bool warned_ = false;
};

// Runs a pass at once and then every `every` until ctx ends, then releases.
void RunKeepAwake(const ContextPtr& ctx, const std::string& dataDir, System& system, const Logger& log,
                  Clock::duration every = std::chrono::seconds(2));

}  // namespace ambrel
