// Per-visit counters: the paths asked for, the bytes sent and the time of the
// last activity, which decides when a visit idles out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ambrel {

class VisitStats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPaths = 100;

  VisitStats() : last_(Clock::now()) {}

  // Marks activity now.
  void touch();
  // Records a requested path (the first 100 are kept) and marks activity.
  void request(const std::string& path);
  // Adds bytes sent to the visitor and marks activity.
  void sent(int64_t n);
  // Time since the last activity.
  Clock::duration idleFor() const;

  std::vector<std::string> PathList() const;
  int64_t BytesSent() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  int64_t bytes_ = 0;
  Clock::time_point last_;
};

}  // namespace ambrel
