/*
 * Appends reports to a bounded, numbered queue that waiters scan from a number they choose.
 * Trimming the front advances first_, so an entry's number stays first_ plus its index. One mutex
 * guards both, and adding entries wakes the waiters.
 */
#include "tools/gateway_sim/observation_log.h"

namespace tarnwell::gatewaysim {

void ObservationLog::Add(const std::vector<Observation>& observations) {
  if (observations.empty()) return;
  {
    MutexLock lock(mu_);
    for (const auto& o : observations) entries_.push_back(o);
    while (entries_.size() > kKeep) {
      entries_.pop_front();
      ++first_;
    }
  }
  cv_.notify_all();
}

uint64_t ObservationLog::Next() const {
  MutexLock lock(mu_);
  return first_ + entries_.size();
}

std::optional<uint64_t> ObservationLog::WaitFor(
    uint64_t from, const std::function<bool(const Observation&)>& match,
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop) {
  MutexLock lock(mu_);
  uint64_t next = from;
  while (true) {
    if (next < first_) next = first_;
    for (; next < first_ + entries_.size(); ++next) {
      if (match(entries_[next - first_])) return next;
    }
    if (stop()) return std::nullopt;
    if (cv_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
      // One last look: an entry may have arrived with the timeout.
      for (; next < first_ + entries_.size(); ++next) {
        if (match(entries_[next - first_])) return next;
      }
      return std::nullopt;
    }
  }
}

// Passing through the mutex lets a waiter that has just tested stop begin its wait before the
// notify, which it would otherwise miss.
void ObservationLog::Wake() {
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

}  // namespace tarnwell::gatewaysim
