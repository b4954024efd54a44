// Day boundaries in the user's calendar: the Gregorian calendar in the process's local time zone
// (TZ, else the system's), through the C library, which any thread may use at once.
#pragma once

#include "platform/value.h"

namespace KV {

// The first moment of the local day that holds `date` (its midnight, or the first moment that
// exists when a clock change skips midnight).
platform::Date start_of_day(platform::Date date);

// The start of the local day after the one that holds `date`.
platform::Date midnight_after(platform::Date date);

// The start of tomorrow.
platform::Date midnight();

}  // namespace KV
