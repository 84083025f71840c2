#pragma once
// RetryHandler: how long to wait before restarting a failed gateway connection, and when to
// give up.
//
// After a failure that comes no later than the wait in force after the last event (creation,
// reset or Update()), the wait doubles up to the cap; a failure that comes later starts a new
// series at the first wait. Once max_retries retries have been granted, Retry() refuses with
// ErrMaxRetriesReached until Reset().
// Elapsed time is taken from timer::Now(), so tests drive it by replacing the clock.
// Not thread-safe: one owner (the connection supervisor) uses it.

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "framework/timer/clock.h"

namespace tarnwell::timer {

// Returned by Retry() once the retries are used up.
inline const Error ErrMaxRetriesReached{"max retries reached"};

class RetryHandler {
 public:
  using Duration = std::chrono::nanoseconds;

  RetryHandler(uint64_t max_retries, Duration max_interval, Duration initial_interval);

  // Grants one more retry (the new wait is WaitTime()) or refuses with ErrMaxRetriesReached,
  // changing nothing.
  Error Retry();
  // Back to the state of a new handler with the same limits; the last event is now.
  void Reset();
  // Marks now as the last event (a connection has started).
  void Update();

  uint64_t Retries() const { return retries_; }
  Duration WaitTime() const { return wait_time_; }
  // The wait the next quick failure will get: min(2 x WaitTime(), max_interval).
  Duration NextWaitTime() const { return next_wait_time_; }

 private:
  Duration Doubled(Duration d) const;

  // Constant after construction.
  uint64_t max_retries_;
  Duration max_interval_;
  Duration initial_interval_;

  uint64_t retries_ = 0;
  Duration wait_time_;
  Duration next_wait_time_;
  Time last_event_;
};

// Note the order: the cap comes before the first wait.
RetryHandler NewRetryHandler(uint64_t max_retries, std::chrono::nanoseconds max_interval,
                             std::chrono::nanoseconds initial_interval);

}  // namespace tarnwell::timer
