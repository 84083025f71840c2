#pragma once
// IdleTrim: gives the memory the allocator keeps free back to the system once a burst of work is
// over.
//
// Declaring and connecting many devices, or a new command stream after a lost one, allocates a
// lot for a short time; glibc keeps what was freed meanwhile for later allocations, so the
// resident memory stays at the burst's high-water mark for the life of the process. Touch marks
// work in progress; `quiet` after the last Touch, the trim function runs once (by default
// ReleaseFreeMemory), on the TimerService's thread. No thread of its own, and nothing runs while
// Touch keeps being called.
// Thread-safe.

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell {

// Returns the allocator's free memory to the system as far as it can (glibc: malloc_trim).
void ReleaseFreeMemory();

class IdleTrim {
 public:
  explicit IdleTrim(std::chrono::nanoseconds quiet, std::function<void()> trim = ReleaseFreeMemory);
  // A trim not yet due does not run; one running is not waited for.
  ~IdleTrim();
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  void Touch();

  struct State;  // shared with the armed timer

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace tarnwell
