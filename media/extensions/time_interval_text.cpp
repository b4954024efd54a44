#include "media/extensions/time_interval_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "foundation/error.h"
#include "foundation/log_format.h"

namespace KV {
namespace {

// Whole seconds of a double, saturated at the ends of the range (and 0 for not-a-number), so
// that an absurd interval gives an absurd text instead of undefined behaviour.
int64_t saturated(double seconds) {
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

// A localised pattern filled in with the type-checked formatter, so that a translation whose
// directives do not match can never read a wrong argument.
template <typename... Args>
std::string localized(const char* pattern, const Args&... args) {
  const std::string text = localize(pattern).str();
  const log::format_arg list[sizeof...(Args) + 1] = {log::make_format_arg(args)..., log::format_arg{}};
  std::ostringstream out;
  log::format_message(out, text.c_str(), log::format_args{list, static_cast<int>(sizeof...(Args))});
  return out.str();
}

std::string clock_text(double x) {
  const long long s = saturated(std::round(x));
  char buffer[64];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "0:%02lld", s);
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return buffer;
}

std::string words_text(double x) {
  const int64_t s = saturated(x);
  const int64_t d = s / 86400;
  const int64_t r = s % 86400;  // seconds of the day
  const int64_t h = r / 3600;
  const int64_t hour_rest = r % 3600;
  const int64_t m = hour_rest / 60;
  const int64_t c = hour_rest % 60;

  if (s >= 86400) {
    const int64_t hours = h + (hour_rest >= 1800 ? 1 : 0);
    if (hours > 1) return d == 1 ? localized("1 day, %u hours", hours) : localized("%u days, %u hours", d, hours);
    return d == 1 ? localized("1 day") : localized("%u days", d);
  }
  if (s >= 3600) {
    const int64_t minutes = m + (c >= 30 ? 1 : 0);
    if (minutes > 1) return h < 2 ? localized("1 hour, %u minutes", minutes) : localized("%u hours, %u minutes", h, minutes);
    return h < 2 ? localized("1 hour") : localized("%u hours", h);
  }
  if (s < 30) return localized("A few seconds");
  if (s < 90) return localized("About a minute");
  if (s < 120) return localized("About 2 minutes");
  if (r < 900 && c >= 30) return localized("About %u minutes", m + 1);
  return localized("%u minutes", m);
}

}  // namespace

std::string string_with_time_interval(double seconds, int format) {
  switch (format) {
    case static_cast<int>(TimeIntervalFormat::clock):
      return clock_text(seconds);
    case static_cast<int>(TimeIntervalFormat::words):
      return words_text(seconds);
    default:
      return "";
  }
}

}  // namespace KV
