#pragma once
// ObservationLog: the reports received from agents (states, values, action responses,
// events), numbered in arrival order, so that a scenario can wait for one.
//
// Thread-safe. Keeps the most recent 100000 observations; older ones are forgotten.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "framework/kit/mutex.h"
#include "tools/gateway_sim/report_format.h"

namespace tarnwell::gatewaysim {

class ObservationLog {
 public:
  void Add(const std::vector<Observation>& observations);

  // The number the next observation will get.
  uint64_t Next() const;

  // Waits for the first observation numbered `from` or later that satisfies `match`, and
  // returns its number. Returns nullopt when the deadline passes or `stop` turns true
  // (stop is tested under the log's lock whenever the log is woken; see Wake).
  std::optional<uint64_t> WaitFor(uint64_t from,
                                  const std::function<bool(const Observation&)>& match,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& stop);

  // Wakes all waiters so that they test their `stop` again.
  void Wake();

 private:
  static constexpr size_t kKeep = 100000;

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Observation> entries_ TARNWELL_GUARDED_BY(mu_);
  uint64_t first_ TARNWELL_GUARDED_BY(mu_) = 0;  // number of entries_.front()
};

}  // namespace tarnwell::gatewaysim
