#include "framework/timer/retry_handler.h"

namespace tarnwell::timer {

RetryHandler::RetryHandler(uint64_t max_retries, Duration max_interval, Duration initial_interval)
    : max_retries_(max_retries), max_interval_(max_interval), initial_interval_(initial_interval) {
  Reset();
}

RetryHandler::Duration RetryHandler::Doubled(Duration d) const {
  // Doubling and capping in floating point, as the wait is a count of nanoseconds that may be
  // near the top of the signed range. The cap itself is returned exactly.
  const double twice = 2.0 * static_cast<double>(d.count());
  const double cap = static_cast<double>(max_interval_.count());
  if (twice >= cap) {
    return max_interval_;
  }
  return Duration(static_cast<Duration::rep>(twice));
}

void RetryHandler::Reset() {
  retries_ = 0;
  wait_time_ = initial_interval_;
  next_wait_time_ = Doubled(wait_time_);
  last_event_ = Now();
}

void RetryHandler::Update() { last_event_ = Now(); }

Error RetryHandler::Retry() {
  if (retries_ >= max_retries_) {
    return ErrMaxRetriesReached;
  }
  const Duration elapsed = Now().Sub(last_event_);
  if (elapsed > wait_time_) {
    Reset();
  } else {
    wait_time_ = next_wait_time_;
  }
  ++retries_;
  next_wait_time_ = Doubled(wait_time_);
  return {};
}

RetryHandler NewRetryHandler(uint64_t max_retries, std::chrono::nanoseconds max_interval,
                             std::chrono::nanoseconds initial_interval) {
  return RetryHandler(max_retries, max_interval, initial_interval);
}

}  // namespace tarnwell::timer
