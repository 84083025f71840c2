#include "framework/metrics/histogram.h"

#include <string>

namespace tarnwell::metrics {

void Histogram::Write(Exposition& out, std::string_view name) const {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kLatencyBuckets.size() ? FormatValue(kLatencyBuckets[i]) : "+Inf";
    out.Sample(bucket, {{"le", le}}, cumulative);
  }
  out.Sample(std::string(name) + "_sum",
             static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  out.Sample(std::string(name) + "_count", cumulative);
}

}  // namespace tarnwell::metrics
