#include "framework/timer/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnwell::timer {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(UnixMilliTest, TruncatesTowardZero) {
  struct Case {
    system_clock::duration since_epoch;
    int64_t want;
  };
  const Case cases[] = {
      {0ns, 0},         {1999999ns, 1},
      {-1999999ns, -1},  // before 1970: negative, toward zero
      {-1ms, -1},       {1700000000123456789ns, 1700000000123},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixMilli(system_clock::time_point(c.since_epoch)), c.want) << c.since_epoch.count();
  }
}

TEST(UnixMilliTest, ReadsSystemClockNotReplaceableNow) {
  ScopedNow fixed([] { return Time(system_clock::time_point(1h)); });
  const int64_t before = UnixMilli(system_clock::now());
  const int64_t got = UnixMilli();
  EXPECT_GE(got, before);
  EXPECT_NE(got, 3600000);
}

TEST(NowTest, ReplacedAndRestored) {
  const Time fixed(system_clock::time_point(42s));
  {
    ScopedNow scoped([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
  }
  EXPECT_TRUE(Now().HasMonotonic());
  NowFunc previous = SetNow([fixed] { return fixed; });
  EXPECT_FALSE(previous);  // the system clock was installed
  EXPECT_EQ(Now(), fixed);
  SetNow(nullptr);
  EXPECT_TRUE(Now().HasMonotonic());
}

TEST(TimeTest, SubPrefersMonotonicReading) {
  const auto mono = std::chrono::steady_clock::time_point(10s);
  const Time a(system_clock::time_point(100s), mono);
  // The wall clock stepped back an hour while 2 s passed.
  const Time b(system_clock::time_point(100s - 1h), mono + 2s);
  EXPECT_EQ(b.Sub(a), 2s);
  // Without a monotonic reading on both sides the wall clock counts.
  EXPECT_EQ(Time(b.WallTime()).Sub(a), -1h);
  EXPECT_EQ(a.Add(3s).Sub(a), 3s);
}

// Readers racing with replacements see either the installed clock or the system clock, never
// anything else, and the system clock is back once the replacements end.
TEST(NowTest, ReadWhileReplaced) {
  const Time fixed(system_clock::time_point(1s));
  const auto start = system_clock::now() - 1s;
  std::atomic<int> other{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        for (int j = 0; j < 2000; ++j) {
          Time t = Now();
          bool system = t.HasMonotonic() && t.WallTime() >= start;
          if (!(t == fixed) && !system) ++other;
        }
      });
    }
    for (int j = 0; j < 200; ++j) {
      SetNow([fixed] { return fixed; });
      SetNow(nullptr);
    }
  }
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(Now().HasMonotonic());
}

}  // namespace
}  // namespace tarnwell::timer
