// Dates from the times of a file status.
#pragma once

#include <ctime>

#include "fs/item_date.h"
#include "platform/sys/file_stat.h"

namespace KV::FS::detail {

// (seconds x 10^9 + nanoseconds) / 1000, truncated toward zero.
inline int64_t microseconds_from_time(int64_t seconds, int64_t nanoseconds) {
  return (seconds * 1000000000 + nanoseconds) / 1000;
}

inline item_date date_of(const struct timespec& time) {
  return item_date_from_microseconds(microseconds_from_time(time.tv_sec, time.tv_nsec));
}
inline item_date date_of(const platform::sys::file_time& time) {
  return item_date_from_microseconds(microseconds_from_time(time.seconds, time.nanoseconds));
}

}  // namespace KV::FS::detail
