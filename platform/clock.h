// The program's one clock. Every time-based rule reads it, so that tests can run those rules on
// virtual time: normally it is the monotonic clock (CLOCK_MONOTONIC, one tick per nanosecond);
// tests of the runtime and of what runs on it switch it to a fake clock whose time moves only when
// every thread of the runtime waits (platform/runtime/testing.h).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace platform {

// A std::chrono clock, so that durations and deadlines are typed: Clock::now() + from_seconds(0.05).
struct Clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  // The monotonic clock, or the fake clock's virtual time while tests use it; never goes backwards
  // between two resets of the runtime.
  static time_point now() noexcept;
};

// A deadline that never comes, for the untimed forms of the runtime's waits.
inline constexpr Clock::time_point no_deadline = Clock::time_point::max();

// A duration from seconds given as a real number (0.05, 0.25, 30.0), rounded to the nanosecond.
inline Clock::duration from_seconds(double seconds) {
  return Clock::duration(static_cast<Clock::rep>(std::llround(seconds * 1e9)));
}

// now + duration, held at no_deadline instead of overflowing.
Clock::time_point deadline_after(Clock::duration duration);

// The calendar time: seconds since 1970-01-01 00:00:00 UTC from the system's real-time clock.
// While tests run the fake clock, its virtual time is read as the date instead, so that rules
// about dates (a refresh at most every five seconds, a cache entry valid for one) run on virtual
// time as well.
double seconds_since_1970();

// Ticks since an arbitrary start: Clock::now() in nanoseconds; never goes backwards.
uint64_t absolute_time();

// One tick lasts numerator / denominator nanoseconds.
struct Timebase {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

// Fills `timebase`; 0, or an errno value when the clock is not available.
int timebase_info(Timebase* timebase);

}  // namespace platform
