// Thumbnails of JPEG, PNG and GIF files: a JPEG of at most 360 pixels on the
// longer side, upright by the photo's EXIF orientation, made at most two at
// a time and kept in a disk cache (cache/thumbs in the settings folder) that
// is pruned, oldest use first, to 80 % of 256 MiB. Get may be called from any
// number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "visits/task_group.h"

namespace ambrel {

inline constexpr int64_t kThumbMaxSource = 67108864;
inline constexpr int64_t kThumbMaxPixels = 50000000;
inline constexpr size_t kThumbMaxCacheRead = 4194304;
inline constexpr int64_t kThumbCacheBudget = 268435456;

// Reads up to n bytes; 0 at the end.
using ThumbSource = std::function<Result<size_t>(void* buf, size_t n)>;

class Thumbs {
 public:
  // Makes the cache and starts one prune in the background (unless prune is false).
  static std::shared_ptr<Thumbs> NewThumbs(const std::string& dataDir, Logger log, bool pruneAtStart = true,
                                           int64_t maxBytes = kThumbCacheBudget);
  ~Thumbs();

  // .jpg .jpeg .png .gif, any case.
  static bool Thumbable(std::string_view path);

  // The thumbnail's JPEG bytes, from the cache or made from the source.
  // "no thumbnail for this file" for any reason not to make one.
  Result<std::string> Get(const std::string& key, int64_t size, SysTime mtime, const ThumbSource& source);

  // Deletes the oldest cache files while the cache is above its budget.
  void prune();
  // Waits for background prunes (tests).
  void waitIdle() { tasks_.wait(); }

  const std::string& dir() const { return dir_; }
  std::string cacheName(const std::string& key, int64_t size, SysTime mtime) const;
  int64_t writes() const { return writes_.load(); }
  int64_t made() const { return made_.load(); }

 private:
  Thumbs(std::string dir, Logger log, int64_t maxBytes);
  void startPrune();

  std::string dir_;
  Logger log_;
  int64_t maxBytes_;
  std::mutex semMu_;
  std::condition_variable semCv_;
  int semFree_ = 2;
  std::atomic<int64_t> writes_{0};
  std::atomic<int64_t> made_{0};
  std::atomic<bool> pruning_{false};
  TaskGroup tasks_;
};

// The image steps, exposed for tests and the fuzz target.
Result<std::string> makeThumb(std::string_view source);
int jpegOrientation(std::string_view jpeg);
int tiffOrientation(std::string_view tiff);

}  // namespace ambrel
