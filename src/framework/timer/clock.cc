#include "framework/timer/clock.h"

#include <atomic>
#include <memory>

namespace tarnwell::timer {
namespace {

using NowPtr = std::shared_ptr<const NowFunc>;

// The installed clock; null means the system clock. Atomic because Now() is read by any thread
// while a test may swap the clock.
std::atomic<NowPtr>& Installed() {
  static std::atomic<NowPtr> installed;
  return installed;
}

}  // namespace

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  if (mono_ && u.mono_) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*mono_ - *u.mono_);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_ - u.wall_);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t(wall_ + std::chrono::duration_cast<Wall::duration>(d));
  if (mono_) {
    t.mono_ = *mono_ + std::chrono::duration_cast<Mono::duration>(d);
  }
  return t;
}

Time SystemNow() { return Time(std::chrono::system_clock::now(), std::chrono::steady_clock::now()); }

Time Now() {
  NowPtr now = Installed().load(std::memory_order_acquire);
  return now ? (*now)() : SystemNow();
}

NowFunc SetNow(NowFunc now) {
  NowPtr next = now ? std::make_shared<const NowFunc>(std::move(now)) : nullptr;
  NowPtr previous = Installed().exchange(std::move(next), std::memory_order_acq_rel);
  return previous ? *previous : NowFunc{};
}

int64_t UnixMilli(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, also for times before the epoch.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixMilli() { return UnixMilli(std::chrono::system_clock::now()); }

}  // namespace tarnwell::timer
