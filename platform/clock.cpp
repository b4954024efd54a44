#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace platform {

uint64_t absolute_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int timebase_info(Timebase* timebase) {
  if (timebase == nullptr) return EINVAL;
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return errno;
  timebase->numerator = 1;
  timebase->denominator = 1;
  return 0;
}

}  // namespace platform
