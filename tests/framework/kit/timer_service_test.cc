#include "framework/kit/timer_service.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Clock = TimerService::Clock;

// Each test has a service of its own, so that nothing else runs on its thread.

TEST(TimerServiceTest, AnEarlierTimerAddedLaterWakesTheWaitingLoop) {
  TimerService service;
  std::atomic<bool> far_ran{false};
  service.At(Clock::now() + 1h, [&] { far_ran = true; });
  std::promise<void> near;
  service.After(0ms, [&] { near.set_value(); });
  EXPECT_EQ(near.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(far_ran.load());
}

TEST(TimerServiceTest, DueTimersRunInOrderOfTheirTime) {
  TimerService service;
  // The first timer holds the service's thread until both others are queued.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  service.After(0ms, [open] { open.wait(); });
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto now = Clock::now();
  service.At(now, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    last.set_value();
  });
  service.At(now - 1s, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TimerServiceTest, CancelRemovesOnlyATimerThatHasNotFired) {
  TimerService service;
  std::atomic<bool> ran{false};
  auto id = service.At(Clock::now() + 1h, [&] { ran = true; });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(service.Cancel(id));
  EXPECT_FALSE(service.Cancel(id));

  std::promise<void> fired;
  auto fired_id = service.After(0ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(service.Cancel(fired_id));
  EXPECT_FALSE(ran.load());
}

TEST(TimerServiceTest, DestructionDoesNotWaitForPendingTimers) {
  std::atomic<bool> ran{false};
  {
    TimerService service;
    service.At(Clock::now() + 1h, [&] { ran = true; });
  }  // returns at once: the loop stops without running what is not due
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace tarnwell
