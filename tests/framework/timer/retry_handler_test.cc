#include "framework/timer/retry_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "framework/timer/clock.h"

namespace tarnwell::timer {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when the test advances it.
class FakeClock {
 public:
  FakeClock()
      : now_(std::make_shared<Time>(Time(std::chrono::system_clock::time_point(1000h)))),
        scoped_([now = now_] { return *now; }) {}
  void Advance(nanoseconds d) { *now_ = now_->Add(d); }

 private:
  std::shared_ptr<Time> now_;
  ScopedNow scoped_;
};

TEST(RetryHandlerTest, NewHandlerStartsAtFirstWait) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(10, 60s, 1s);
  EXPECT_EQ(h.Retries(), 0u);
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_EQ(h.NextWaitTime(), 2s);
}

// The supervisor's values, connections that each live exactly as long as the wait in force.
TEST(RetryHandlerTest, DoublesUntilCapWhenFailuresComeQuickly) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(10, 60s, 1s);
  struct Row {
    uint64_t retries;
    nanoseconds wait;
    nanoseconds next;
  };
  const Row rows[] = {
      {1, 2s, 4s},   {2, 4s, 8s},   {3, 8s, 16s},  {4, 16s, 32s}, {5, 32s, 60s},
      {6, 60s, 60s}, {7, 60s, 60s}, {8, 60s, 60s}, {9, 60s, 60s}, {10, 60s, 60s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.retries);
    h.Update();                   // a connection starts ...
    clock.Advance(h.WaitTime());  // ... and lives exactly as long as the wait in force
    ASSERT_FALSE(h.Retry());
    EXPECT_EQ(h.Retries(), row.retries);
    EXPECT_EQ(h.WaitTime(), row.wait);
    EXPECT_EQ(h.NextWaitTime(), row.next);
  }
  // The 11th call refuses and changes nothing, also on later calls.
  for (int i = 0; i < 2; ++i) {
    Error err = h.Retry();
    EXPECT_TRUE(err.Is(ErrMaxRetriesReached));
    EXPECT_EQ(err.Text(), "max retries reached");
    EXPECT_EQ(h.Retries(), 10u);
    EXPECT_EQ(h.WaitTime(), 60s);
    EXPECT_EQ(h.NextWaitTime(), 60s);
  }
  // Reset grants retries again.
  h.Reset();
  EXPECT_EQ(h.Retries(), 0u);
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_EQ(h.NextWaitTime(), 2s);
  EXPECT_FALSE(h.Retry());
}

TEST(RetryHandlerTest, FailureAfterLongConnectionStartsNewSeries) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(10, 60s, 1s);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(h.Retry());
  ASSERT_EQ(h.WaitTime(), 16s);
  h.Update();
  clock.Advance(16s + 1ns);  // lived longer than the wait in force
  ASSERT_FALSE(h.Retry());
  // The reset retry itself counts.
  EXPECT_EQ(h.Retries(), 1u);
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_EQ(h.NextWaitTime(), 2s);
}

TEST(RetryHandlerTest, ElapsedMeasuredFromLastUpdate) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(10, 60s, 1s);
  clock.Advance(5s);  // long before the connection starts
  h.Update();
  clock.Advance(500ms);
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 2s);  // quick failure: doubled, not reset
}

TEST(RetryHandlerTest, ZeroMaxRetriesRefusesAtOnce) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(0, 60s, 1s);
  EXPECT_TRUE(h.Retry().Is(ErrMaxRetriesReached));
  EXPECT_EQ(h.Retries(), 0u);
  EXPECT_EQ(h.WaitTime(), 1s);
}

TEST(RetryHandlerTest, FirstWaitAboveCap) {
  FakeClock clock;
  RetryHandler h = NewRetryHandler(5, 3s, 5s);
  EXPECT_EQ(h.WaitTime(), 5s);
  EXPECT_EQ(h.NextWaitTime(), 3s);
  ASSERT_FALSE(h.Retry());  // quick failure
  EXPECT_EQ(h.WaitTime(), 3s);
  EXPECT_EQ(h.NextWaitTime(), 3s);
}

TEST(RetryHandlerTest, HugeIntervalsCapWithoutOverflow) {
  FakeClock clock;
  const nanoseconds max = nanoseconds::max();
  RetryHandler h = NewRetryHandler(3, max, max / 2 + 1ns);
  EXPECT_EQ(h.NextWaitTime(), max);
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), max);
  EXPECT_EQ(h.NextWaitTime(), max);
}

}  // namespace
}  // namespace tarnwell::timer
