#include "framework/kit/idle_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

#include "framework/kit/mutex.h"
#include "framework/kit/timer_service.h"

namespace tarnwell {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

struct IdleTrim::State {
  State(std::chrono::nanoseconds q, std::function<void()> t) : quiet(q), trim(std::move(t)) {}

  const std::chrono::nanoseconds quiet;
  const std::function<void()> trim;

  Mutex mu;
  TimerService::Clock::time_point last TARNWELL_GUARDED_BY(mu);
  TimerService::Id timer TARNWELL_GUARDED_BY(mu) = 0;  // 0: none armed
  bool closed TARNWELL_GUARDED_BY(mu) = false;
};

namespace {

void Arm(const std::shared_ptr<IdleTrim::State>& s, TimerService::Clock::time_point when)
    TARNWELL_REQUIRES(s->mu);

// A timer is armed for `quiet` after the Touch that found none armed; when it fires after later
// Touches, it is armed again for `quiet` after the last one, so Touch itself never re-arms.
void Fire(const std::weak_ptr<IdleTrim::State>& weak) {
  auto s = weak.lock();
  if (!s) return;
  {
    MutexLock lk(s->mu);
    if (s->closed) return;
    const auto due = s->last + s->quiet;
    if (TimerService::Clock::now() < due) {
      Arm(s, due);
      return;
    }
    s->timer = 0;
  }
  s->trim();
}

void Arm(const std::shared_ptr<IdleTrim::State>& s, TimerService::Clock::time_point when) {
  s->timer =
      TimerService::Instance().At(when, [weak = std::weak_ptr<IdleTrim::State>(s)] { Fire(weak); });
}

}  // namespace

IdleTrim::IdleTrim(std::chrono::nanoseconds quiet, std::function<void()> trim)
    : state_(std::make_shared<State>(quiet, std::move(trim))) {
  // The timer service outlives every IdleTrim made after it, static ones included.
  (void)TimerService::Instance();
}

IdleTrim::~IdleTrim() {
  TimerService::Id timer = 0;
  {
    MutexLock lk(state_->mu);
    state_->closed = true;
    timer = std::exchange(state_->timer, 0);
  }
  if (timer != 0) TimerService::Instance().Cancel(timer);
}

void IdleTrim::Touch() {
  MutexLock lk(state_->mu);
  state_->last = TimerService::Clock::now();
  if (state_->timer == 0 && !state_->closed) Arm(state_, state_->last + state_->quiet);
}

}  // namespace tarnwell
