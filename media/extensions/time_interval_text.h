// Durations as people read them: a clock ("1:05", "2:03:07") or words ("About 3 minutes",
// "1 day, 5 hours"). Word patterns go through the tool's localisation (KV::localize), each with
// its English text as the key.
#pragma once

#include <string>

namespace KV {

enum class TimeIntervalFormat {
  clock = 0,  // rounded to the second: "0:SS" under a minute, "M:SS" under an hour, else "H:MM:SS"
  words = 1,  // truncated to the second, in the coarse words of a progress estimate
};

// The text of `seconds` in `format`; "" for a format number that is neither.
std::string string_with_time_interval(double seconds, int format);

}  // namespace KV
