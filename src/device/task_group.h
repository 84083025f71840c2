#pragma once
// TaskGroup: threads started by one owner and joined by it.
//
// Spawn starts a thread and first joins those that have finished, so a long-lived owner does
// not pile up ended threads. JoinAll (and the destructor) waits for every thread; the tasks
// must end on their own (their owner cancels the contexts they wait on first). A task never
// joins its own group. Thread-safe.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwell::device {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  void Spawn(std::function<void()> task);
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mtx_
  };

  std::mutex mtx_;
  std::list<Task> tasks_;  // guarded by mtx_
};

}  // namespace tarnwell::device
