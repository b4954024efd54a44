// Item dates (microseconds since 1970) to and from the platform's absolute time (seconds, as a
// double, since 2001-01-01 00:00:00 UTC).
#pragma once

#include <cstdint>

namespace KV::FS::detail {

// Rounded to the nearest microsecond: a double near 10^9 seconds carries a fraction of a
// microsecond of error, which truncation would turn into a lost microsecond on every round trip.
// Values outside the 64-bit range are clamped.
int64_t microseconds_from_absolute_time(double absolute_time);

// Whole seconds and the signed remainder, joined in doubles.
double absolute_time_from_microseconds(int64_t microseconds);

}  // namespace KV::FS::detail
