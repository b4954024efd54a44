// Dates from the times of a file status.
#pragma once

#include <ctime>

#include "fs/item_date.h"

namespace KV::FS::detail {

// (seconds x 10^9 + nanoseconds) / 1000, truncated toward zero.
inline int64_t microseconds_from_timespec(const struct timespec& time) {
  return (static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec) / 1000;
}

inline item_date date_of(const struct timespec& time) { return item_date_from_microseconds(microseconds_from_timespec(time)); }

}  // namespace KV::FS::detail
