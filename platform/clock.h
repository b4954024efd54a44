// The tick clock: a monotonic count of ticks since an arbitrary start, and the length of a tick.
// Backed by CLOCK_MONOTONIC, so one tick is one nanosecond.
#pragma once

#include <cstdint>

namespace platform {

// Ticks since an arbitrary start; never goes backwards.
uint64_t absolute_time();

// One tick lasts numerator / denominator nanoseconds.
struct Timebase {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

// Fills `timebase`; 0, or an errno value when the clock is not available.
int timebase_info(Timebase* timebase);

}  // namespace platform
