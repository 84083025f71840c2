#pragma once
// The program's clocks.
//
// Now() is the replaceable source of the current time: the system clock, with a monotonic
// reading, unless a test replaced it with SetNow(). Durations between two Times are measured
// on the monotonic reading when both carry one, so a step of the wall clock (NTP, an operator)
// never shortens or lengthens a measured span.
// UnixMilli() always reads the system clock; it is the timestamp put on the wire.
//
// Thread safety: Now() and UnixMilli() may be called from any thread. SetNow() may also be
// called at any time (the swap is atomic), but replacing the clock is meant for set-up, before
// the threads that read it start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarnwell::timer {

// A point in time: a wall-clock reading and, when taken from the running system, a monotonic one.
class Time {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;

  Time() = default;
  // A time with only a wall-clock reading (what a replaced clock usually returns).
  explicit Time(Wall wall) : wall_(wall) {}
  Time(Wall wall, Mono mono) : wall_(wall), mono_(mono) {}

  Wall WallTime() const { return wall_; }
  bool HasMonotonic() const { return mono_.has_value(); }

  // t - u: on the monotonic readings when both have one, otherwise on the wall clock.
  std::chrono::nanoseconds Sub(const Time& u) const;
  // t + d, on both readings.
  Time Add(std::chrono::nanoseconds d) const;

  bool operator==(const Time&) const = default;

 private:
  Wall wall_{};
  std::optional<Mono> mono_;
};

using NowFunc = std::function<Time()>;

// The current time from the installed clock.
Time Now();

// Installs a clock for Now() and returns the one it replaces. An empty function restores the
// system clock.
NowFunc SetNow(NowFunc now);

// The system clock with a monotonic reading (what Now() returns unless replaced).
Time SystemNow();

// Milliseconds since 1970-01-01 00:00:00 UTC on the system clock, truncated toward zero.
int64_t UnixMilli();
// The same for a given wall-clock time (negative, truncated toward zero, before 1970).
int64_t UnixMilli(std::chrono::system_clock::time_point t);

// Replaces Now() for the lifetime of the object, restoring the previous clock afterwards.
class ScopedNow {
 public:
  explicit ScopedNow(NowFunc now) : previous_(SetNow(std::move(now))) {}
  ~ScopedNow() { SetNow(std::move(previous_)); }
  ScopedNow(const ScopedNow&) = delete;
  ScopedNow& operator=(const ScopedNow&) = delete;

 private:
  NowFunc previous_;
};

}  // namespace tarnwell::timer
