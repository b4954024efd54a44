// poll() takes its time limit in whole milliseconds. The time left before a deadline is rounded up,
// never down: a wait of 0 ms for the last fraction of a millisecond would give up before the
// deadline (and end a helper program before its time limit).
#pragma once

#include <algorithm>
#include <chrono>

namespace platform {

// The timeout for poll() that waits out `left`: the whole milliseconds that cover it (1 ms for
// anything from 1 ns to 1 ms), 0 once nothing is left, at most `most` (a caller that waits
// longer polls again).
inline int poll_timeout(std::chrono::nanoseconds left,
                        std::chrono::milliseconds most = std::chrono::milliseconds(60'000)) {
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<int>(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), most).count());
}

}  // namespace platform
