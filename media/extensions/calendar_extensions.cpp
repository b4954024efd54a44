#include "media/extensions/calendar_extensions.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace KV {
namespace {

// The start of the local day `days_after` days after the one that holds `date`.
platform::Date day_start(platform::Date date, int days_after) {
  const auto seconds = static_cast<time_t>(std::floor(date.seconds_since_1970));
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return date;
  local.tm_mday += days_after;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // whichever offset that moment has
  const time_t start = mktime(&local);
  if (start == static_cast<time_t>(-1)) return date;
  return platform::Date{static_cast<double>(start)};
}

}  // namespace

platform::Date start_of_day(platform::Date date) { return day_start(date, 0); }

platform::Date midnight_after(platform::Date date) { return day_start(date, 1); }

platform::Date midnight() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return midnight_after(platform::Date{std::chrono::duration<double>(now).count()});
}

}  // namespace KV
