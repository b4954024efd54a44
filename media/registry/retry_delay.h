// The waits between the attempts of a read that failed and is made again until it succeeds (the
// table of mounted file systems, whose change is signalled once): short at first, for a failure
// of a moment (descriptors or memory running short), then longer, never more than the longest.
#pragma once

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

class KVRetryDelay {
 public:
  static constexpr platform::Clock::duration first = std::chrono::milliseconds(100);
  static constexpr platform::Clock::duration longest = std::chrono::seconds(2);

  // The wait before the next attempt: the first, then each twice the last, up to the longest.
  platform::Clock::duration next() {
    const platform::Clock::duration wait = next_;
    next_ = std::min(next_ * 2, longest);
    return wait;
  }
  // An attempt succeeded: the next failure waits the first delay again.
  void reset() { next_ = first; }

 private:
  platform::Clock::duration next_ = first;
};
