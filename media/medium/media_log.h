// The media framework's diagnostic records: facility 101, event 0, a level from 0 to 7 and a
// printf-style format whose "%@" arguments are objects that describe themselves (a medium). They
// go to the process's buffered record logger; the tool installs none, so they cost nothing there.
#pragma once

#include <cstdint>

#include "foundation/buffered_logger.h"
#include "foundation/log.h"

inline constexpr int16_t KVMediaLogFacility = 101;

template <typename... Args>
void KVMediaLog(uint8_t level, const char* format, const Args&... args) {
  KV::log::log_record(KVMediaLogFacility, 0, level, format, args...);
}

// An error for the console (level 1), for what must be seen even where no record logger is
// installed (the tool installs none).
template <typename... Args>
void KVLogError(const char* format, const Args&... args) {
  KV::log::write(1, format, args...);
}
