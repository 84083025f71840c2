#include "framework/timer/clock.h"

#include <atomic>
#include <memory>
#include <utility>

#include "framework/kit/mutex.h"

namespace tarnwell::timer {
namespace {

using NowPtr = std::shared_ptr<const NowFunc>;

// The installed clock; null means the system clock. Readers copy the pointer under the lock and
// call the clock outside it; `replaced` lets the common case (system clock) skip the lock.
struct Installed {
  std::atomic<bool> replaced{false};
  Mutex mtx;
  NowPtr now TARNWELL_GUARDED_BY(mtx);
};

Installed& GetInstalled() {
  static Installed* const kInst = new Installed();  // never destroyed: read until the very end
  return *kInst;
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

Time SystemNow() {
  return Time(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
}

Time Now() {
  Installed& inst = GetInstalled();
  if (!inst.replaced.load(std::memory_order_acquire)) return SystemNow();
  NowPtr now;
  {
    MutexLock lock(inst.mtx);
    now = inst.now;
  }
  return now ? (*now)() : SystemNow();
}

NowFunc SetNow(NowFunc now) {
  NowPtr next = now ? std::make_shared<const NowFunc>(std::move(now)) : nullptr;
  Installed& inst = GetInstalled();
  NowPtr previous;
  {
    MutexLock lock(inst.mtx);
    previous = std::exchange(inst.now, next);
    inst.replaced.store(next != nullptr, std::memory_order_release);
  }
  return previous ? *previous : NowFunc{};
}

int64_t UnixMilli(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, also for times before the epoch.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixMilli() { return UnixMilli(std::chrono::system_clock::now()); }

}  // namespace tarnwell::timer
