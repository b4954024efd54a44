// Dates of software-update feeds, in the RFC 822 form "Wed, 09 Oct 2013 14:30:00 +0200": English
// day and month names (any case), the time of day, and the offset from UTC as +HHMM, +HH:MM, or
// GMT, UT, UTC or Z. The weekday is read but not checked against the date.
#pragma once

#include <optional>
#include <string_view>

#include "platform/value.h"

namespace KV {

// The moment the text names; nothing when it is not such a date or names no real day.
std::optional<platform::Date> date_from_appcast_string(std::string_view text);

}  // namespace KV
