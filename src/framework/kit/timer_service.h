#pragma once
// TimerService: one process-wide thread that runs one-shot timers.
//
// Timer callbacks run on the service's thread, one at a time; they must be short and never
// block. Cancel removes a timer that has not fired yet (it does not wait for a running one).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "framework/kit/mutex.h"

namespace tarnwell {

class TimerService {
 public:
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  static TimerService& Instance();

  // Runs f at (or soon after) the given time. Returns a non-zero id.
  Id At(Clock::time_point when, std::function<void()> f);
  Id After(std::chrono::nanoseconds d, std::function<void()> f) {
    return At(Clock::now() + d, std::move(f));
  }
  // True when the timer was removed before it fired.
  bool Cancel(Id id);

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  void Loop(std::stop_token st);
  // Waits for the next due timer and takes it out; nullopt once stopping.
  std::optional<std::function<void()>> NextDue(const std::stop_token& st) TARNWELL_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time, then id.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> timers_
      TARNWELL_GUARDED_BY(mu_);
  std::map<Id, Clock::time_point> due_ TARNWELL_GUARDED_BY(mu_);
  Id next_id_ TARNWELL_GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: started after the fields above exist
};

}  // namespace tarnwell
