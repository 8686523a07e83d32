// The size of the Inbox folder for the settings page's foot. A walk of a
// large Inbox takes long (about 200 ms for 10,000 conversations here), and
// the page asks every few seconds while the Inbox is open, so the last
// figure is kept: a folder seen for the first time is measured at once; after
// that the figure is given at once, and when it is older than `minAge` a
// fresh walk starts on a thread of its own (one at a time) for the next call.
//
// Of() is called from any thread; nothing calls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ambrel {

// Walks the folder tree at dir, counting every entry met (the folder itself
// first) and stopping after `cap` entries; the sum of the sizes of the regular
// files seen. What cannot be read is skipped; symbolic links are not followed.
int64_t measureFolderSize(const std::string& dir, size_t cap);

class FolderSize {
 public:
  using Clock = std::chrono::steady_clock;

  FolderSize(size_t cap, std::chrono::milliseconds minAge, std::function<Clock::time_point()> now = Clock::now);
  // Waits for a walk under way.
  ~FolderSize();
  FolderSize(const FolderSize&) = delete;
  FolderSize& operator=(const FolderSize&) = delete;

  // The size of dir: measured now when dir is not the folder of the last
  // figure, else the last figure (starting a fresh walk when it is old).
  int64_t Of(const std::string& dir);
  // Whether a background walk is under way.
  bool walking();

 private:
  void refresh(std::string dir);

  const size_t cap_;
  const std::chrono::milliseconds minAge_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  std::string dir_;  // the folder of bytes_; "" before the first figure
  int64_t bytes_ = 0;
  Clock::time_point at_{};  // when the walk of bytes_ started
  bool walking_ = false;
  std::thread walker_;  // the latest background walk; joined before the next
};

}  // namespace ambrel
