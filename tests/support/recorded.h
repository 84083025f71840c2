#pragma once
// Recorded<T>: what a fixture records on other threads (requests, connects, reports), in
// arrival order, for the test thread to read and to await.
//
// Thread safety: every member may be called from any thread. Waits block until the condition
// holds or the timeout passes; they never poll.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <utility>
#include <vector>

#include "framework/kit/mutex.h"

namespace tarnwell {

template <class T>
class Recorded {
 public:
  void Add(T item) TARNWELL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  // Adds all of items at once: a waiter sees none or all of them.
  void AddAll(std::vector<T> items) TARNWELL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      for (T& item : items) items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  std::vector<T> Items() const TARNWELL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_;
  }

  // Until pred(items) holds; false when the timeout passes first. pred runs under the lock:
  // it must not call back into this object.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const TARNWELL_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!pred(items_)) {
      if (changed_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
    }
    return pred(items_);
  }

  // Until at least n items are recorded.
  bool WaitForSize(std::size_t n, std::chrono::milliseconds timeout) const {
    return WaitUntil([n](const std::vector<T>& items) { return items.size() >= n; }, timeout);
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<T> items_ TARNWELL_GUARDED_BY(mu_);
};

}  // namespace tarnwell
