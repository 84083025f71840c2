#pragma once
// Histogram: a latency distribution over fixed buckets, recorded with relaxed atomic additions
// (no lock, no allocation) and read at scrape time. A scrape that races with recordings may see
// a recording in a bucket before its duration is in the sum; the bucket counts themselves are
// consistent with the total count, which is derived from them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/metrics/exposition.h"

namespace tarnwell::metrics {

// Upper bounds in seconds: from half a millisecond (a local gateway) to the report deadline.
inline constexpr std::array<double, 15> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class Histogram {
 public:
  void Record(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < kLatencyBuckets.size() && s > kLatencyBuckets[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(d.count() > 0 ? d.count() : 0),
                      std::memory_order_relaxed);
  }

  // Writes the _bucket, _sum and _count samples of `name` (its Family written by the caller).
  void Write(Exposition& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets_{};  // last: +Inf
  std::atomic<uint64_t> sum_ns_{0};
};

}  // namespace tarnwell::metrics
