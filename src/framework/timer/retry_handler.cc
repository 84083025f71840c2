#include "framework/timer/retry_handler.h"

namespace tarnwell::timer {

RetryHandler::RetryHandler(uint64_t maxRetries, Duration maxInterval, Duration initialInterval)
    : maxRetries_(maxRetries), maxInterval_(maxInterval), initialInterval_(initialInterval) {
  Reset();
}

RetryHandler::Duration RetryHandler::doubled(Duration d) const {
  // Doubling and capping in floating point, as the wait is a count of nanoseconds that may be
  // near the top of the signed range. The cap itself is returned exactly.
  const double twice = 2.0 * static_cast<double>(d.count());
  const double cap = static_cast<double>(maxInterval_.count());
  if (twice >= cap) {
    return maxInterval_;
  }
  return Duration(static_cast<Duration::rep>(twice));
}

void RetryHandler::Reset() {
  retries_ = 0;
  waitTime_ = initialInterval_;
  nextWaitTime_ = doubled(waitTime_);
  lastEvent_ = Now();
}

void RetryHandler::Update() { lastEvent_ = Now(); }

Error RetryHandler::Retry() {
  if (retries_ >= maxRetries_) {
    return ErrMaxRetriesReached;
  }
  const Duration elapsed = Now().Sub(lastEvent_);
  if (elapsed > waitTime_) {
    Reset();
  } else {
    waitTime_ = nextWaitTime_;
  }
  ++retries_;
  nextWaitTime_ = doubled(waitTime_);
  return {};
}

RetryHandler NewRetryHandler(uint64_t maxRetries, std::chrono::nanoseconds maxInterval,
                             std::chrono::nanoseconds initialInterval) {
  return RetryHandler(maxRetries, maxInterval, initialInterval);
}

}  // namespace tarnwell::timer
