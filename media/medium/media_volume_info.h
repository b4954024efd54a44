// Values that the volume information of a medium hands out: the space summary that clients show,
// and the key under which the cached I/O statistics carry the time the medium was attached.
#pragma once

#include <cstdint>
#include <string_view>

// What a volume holds, in bytes.
struct KVMediaSpaceInfo {
  uint64_t totalBytes = 0;      // the volume's capacity
  uint64_t availableBytes = 0;  // available to users
  uint64_t usedBytes = 0;
  uint64_t purgeableBytes = 0;  // what the system could free beyond availableBytes; 0 when unknown
};

// In the I/O statistics of a medium that cannot be ejected: when it was attached (a date, the
// time the system booted).
inline constexpr std::string_view KVMediaTimeAttached = "KVMediaTimeAttached";
// In the I/O statistics: until when the cached dictionary is valid (a date).
inline constexpr std::string_view KVMediaStatisticsValidUntilKey = "__cdate";
