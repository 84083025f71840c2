#pragma once
// MessageErrorLog: the warning "Incoming message error" of one thing, at a bounded rate.
//
// The first error is written at once; later ones at most once per interval, each line with the
// number of errors it stands for ("count") and the topic and error of the latest. Flush writes
// what is still unwritten, so that no error goes unreported when a relay ends. A device keeps
// one for all its connections. Thread-safe; only the error path takes its lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/kit/mutex.h"

namespace tarnwell::device {

inline constexpr std::chrono::seconds kMessageErrorLogInterval{60};

class MessageErrorLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MessageErrorLog(Clock::duration interval = kMessageErrorLogInterval)
      : interval_(interval) {}

  void Count(uint64_t thing_id, std::string_view topic, const Error& err,
             Clock::time_point now = Clock::now()) TARNWELL_EXCLUDES(mtx_);
  void Flush(uint64_t thing_id) TARNWELL_EXCLUDES(mtx_);

 private:
  const Clock::duration interval_;
  Mutex mtx_;
  bool started_ TARNWELL_GUARDED_BY(mtx_) = false;
  Clock::time_point next_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t unlogged_ TARNWELL_GUARDED_BY(mtx_) = 0;
  std::string topic_ TARNWELL_GUARDED_BY(mtx_);  // of the latest unwritten error
  std::string err_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace tarnwell::device
