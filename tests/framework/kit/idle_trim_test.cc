#include "framework/kit/idle_trim.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/kit/timer_service.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Clock = TimerService::Clock;

// When the trims ran.
struct Trims {
  std::mutex mu;
  std::vector<Clock::time_point> at;

  std::function<void()> Recorder() {
    return [this] {
      std::lock_guard lock(mu);
      at.push_back(Clock::now());
    };
  }
  std::vector<Clock::time_point> Taken() {
    std::lock_guard lock(mu);
    return at;
  }
};

// Waits up to `limit` for at least n trims.
bool WaitForTrims(Trims& trims, size_t n, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (trims.Taken().size() < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IdleTrimTest, TrimsOnceAQuietIntervalAfterTheLastTouchAndNeverSooner) {
  constexpr auto kQuiet = 100ms;
  Trims trims;
  IdleTrim trim(kQuiet, trims.Recorder());
  // Touches every 5 ms for a while (each one later than the quiet interval after the first):
  // the trim waits for them to stop. A trim may never come sooner than kQuiet after a touch; a
  // slow machine that stretches a gap past kQuiet may add one in the middle, which the check
  // against the touches' own times allows.
  std::vector<Clock::time_point> touches;
  for (int i = 0; i < 60; ++i) {
    touches.push_back(Clock::now());
    trim.Touch();
    std::this_thread::sleep_for(5ms);
  }
  const auto last_touch = touches.back();
  auto after_last = [&] {
    size_t n = 0;
    for (const auto& t : trims.Taken()) n += t > last_touch;
    return n;
  };
  const auto end = Clock::now() + 10s;
  while (after_last() == 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(3 * kQuiet);  // and nothing more without a touch

  EXPECT_EQ(after_last(), 1u);
  for (const auto& t : trims.Taken()) {
    for (const auto& touch : touches) {
      if (touch < t) {
        EXPECT_GE(t - touch, kQuiet) << "a trim came sooner than the quiet interval after a touch";
      }
    }
  }
  // Touched again after a trim, it trims again.
  const size_t before = trims.Taken().size();
  trim.Touch();
  ASSERT_TRUE(WaitForTrims(trims, before + 1, 10s));
}

TEST(IdleTrimTest, ATrimNotYetDueDoesNotRunOnceItsOwnerIsGone) {
  Trims trims;
  {
    IdleTrim trim(50ms, trims.Recorder());
    trim.Touch();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(trims.Taken().empty());
}

}  // namespace
}  // namespace tarnwell
