// The value of the four date properties: a time point of the system clock counted in signed
// 64-bit microseconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace KV::FS {

using item_date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

inline item_date item_date_from_microseconds(int64_t us) { return item_date(std::chrono::microseconds(us)); }
inline int64_t microseconds_of(item_date date) { return date.time_since_epoch().count(); }

}  // namespace KV::FS
