#include "visits/task_group.h"

namespace ambrel {

void TaskGroup::spawn(std::function<void()> f) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);  // held so that a concurrent wait() sees the new task
  std::thread th([f = std::move(f), done]() mutable {
    f();
    f = nullptr;  // release captured state before the thread counts as done
    done->store(true);
  });
  tasks_.push_back(Task{std::move(th), std::move(done)});
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace ambrel
