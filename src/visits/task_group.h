// A set of threads started for one owner (a visit, the engine) and joined
// together when it winds down. Finished threads are reaped as new ones start.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ambrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts f on a thread of its own. Throws std::system_error when no thread
  // can be made.
  void spawn(std::function<void()> f);
  // Joins every task, including those started while waiting. Must not be
  // called from one of the group's own tasks.
  void wait();
  // Tasks not yet joined (finished or not).
  size_t size() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace ambrel
