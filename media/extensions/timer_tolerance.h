// How late a repeating timer may fire, so that the system can group wake-ups: a tenth of its
// interval, at most one second, and none for intervals under a millisecond.
#pragma once

#include <algorithm>

namespace KV {

inline double default_tolerance_for_timer_interval(double seconds) {
  if (!(seconds >= 0.001)) return 0;
  return std::min(seconds / 10, 1.0);
}

}  // namespace KV
