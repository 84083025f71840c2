/*
 * Runs each task on its own thread and keeps that thread listed until it is joined. Spawn joins
 * threads whose tasks have finished, JoinAll all others.
 */
#include "device/task_group.h"

#include <utility>

namespace tarnwell::device {

void TaskGroup::Spawn(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mtx_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(Task{std::thread([this, done, task = std::move(task)]() mutable {
                            task();
                            // Destroys the task's captures before it counts as finished, and
                            // outside the lock.
                            task = nullptr;
                            std::lock_guard lk(mtx_);
                            *done = true;
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::JoinAll() {
  // Repeats because a running task may spawn another meanwhile.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mtx_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Joined without the lock, which each thread needs to finish.
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace tarnwell::device
