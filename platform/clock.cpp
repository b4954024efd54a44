/*
 * Reads time either from the kernel or from one shared atomic counter that takes its place while
 * the flag beside it is set. Monotonic readers go through Clock::now(), while the calendar reader
 * tests the same flag itself, so both kinds of time switch together. The flag is tested anew on
 * every read, without a lock.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/runtime/detail/fake_clock.h"

namespace platform {

namespace runtime::detail {
std::atomic<bool> fake_clock_active{false};
std::atomic<int64_t> fake_clock_nanoseconds{0};
}  // namespace runtime::detail

Clock::time_point Clock::now() noexcept {
  if (runtime::detail::fake_clock_active.load(std::memory_order_acquire))
    return time_point(duration(runtime::detail::fake_clock_nanoseconds.load(std::memory_order_acquire)));
  // The same count as std::chrono::steady_clock, which the real waits use for their deadlines.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return time_point(duration(static_cast<rep>(now.tv_sec) * 1000000000 + now.tv_nsec));
}

Clock::time_point deadline_after(Clock::duration duration) {
  Clock::time_point now = Clock::now();
  // Subtracting first avoids the overflow: with now at 100 ns, a duration above max - 100 returns
  // here and the sum is never computed.
  if (duration > no_deadline - now) return no_deadline;
  return now + duration;
}

double seconds_since_1970() {
  if (runtime::detail::fake_clock_active.load(std::memory_order_acquire))
    return static_cast<double>(runtime::detail::fake_clock_nanoseconds.load(std::memory_order_acquire)) / 1e9;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

uint64_t absolute_time() { return static_cast<uint64_t>(Clock::now().time_since_epoch().count()); }

int timebase_info(Timebase* timebase) {
  if (timebase == nullptr) return EINVAL;
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return errno;
  // Clock already counts nanoseconds, so the ratio is 1/1 whatever resolution the kernel reports.
  timebase->numerator = 1;
  timebase->denominator = 1;
  return 0;
}

}  // namespace platform
