/*
 * Shifts a time between the two epochs by a constant number of seconds and scales between seconds
 * and whole microseconds.
 */
#include "fs/date_conversion.h"

#include <cmath>
#include <limits>

#include "platform/cf/date.h"

namespace KV::FS::detail {

int64_t microseconds_from_absolute_time(double absolute_time) {
  double microseconds = std::round((absolute_time + platform::cf::absolute_time_interval_since_1970) * 1e6);
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(microseconds)) return 0;
  // 2^63 itself does not fit int64_t, hence >=; -2^63 does, hence < below.
  if (microseconds >= limit) return std::numeric_limits<int64_t>::max();
  if (microseconds < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(microseconds);
}

double absolute_time_from_microseconds(int64_t microseconds) {
  // Division truncates toward zero: -1500000 gives -1 second and remainder -500000.
  int64_t seconds = microseconds / 1000000;
  int64_t remainder = microseconds - seconds * 1000000;
  return static_cast<double>(seconds) + static_cast<double>(remainder) * 0.000001 -
         platform::cf::absolute_time_interval_since_1970;
}

}  // namespace KV::FS::detail
