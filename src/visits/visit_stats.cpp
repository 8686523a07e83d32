/*
 * Keeps one visit's counters under a single mutex, so that threads can record activity while the
 * visit's loop asks idleFor. Recording a path or bytes also restarts the idle time.
 */
#include "visits/visit_stats.h"

namespace ambrel {

void VisitStats::touch() {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
}

void VisitStats::request(const std::string& path) {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
  // Past the limit the path is dropped, though the request still counted as activity.
  if (paths_.size() < kMaxPaths) paths_.push_back(path);
}

void VisitStats::sent(int64_t n) {
  std::lock_guard lock(mu_);
  bytes_ += n;
  last_ = Clock::now();
}

VisitStats::Clock::duration VisitStats::idleFor() const {
  std::lock_guard lock(mu_);
  return Clock::now() - last_;
}

std::vector<std::string> VisitStats::PathList() const {
  std::lock_guard lock(mu_);
  return paths_;
}

int64_t VisitStats::BytesSent() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace ambrel
