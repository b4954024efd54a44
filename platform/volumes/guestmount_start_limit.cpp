/*
 * Turns the environment variable's text into a time limit in two steps: a parser that answers bad
 * text with an empty result, and a caller that replaces that with the default and warns once per
 * process.
 */
#include "platform/volumes/guestmount_start_limit.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::volumes {

std::optional<std::chrono::milliseconds> parse_guestmount_start_limit(const char* text) {
  if (text == nullptr) return default_guestmount_start_limit;
  const char* end = text + std::strlen(text);
  long long seconds = 0;
  const auto [stop, error] = std::from_chars(text, end, seconds);
  // "12x" parses as 12 but stops short of the end, "" has no digits, and a number too large for
  // long long sets the error.
  if (error != std::errc{} || stop != end || stop == text) return std::nullopt;
  // Checked in seconds before the conversion to milliseconds, so that cannot overflow: 86400
  // passes, 86401 does not.
  if (seconds < 1 || seconds > longest_guestmount_start_limit.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds guestmount_start_limit() {
  const char* text = std::getenv(guestmount_start_limit_variable);
  if (auto limit = parse_guestmount_start_limit(text)) return *limit;
  static std::once_flag said;
  std::call_once(said, [text] {
    std::fprintf(stderr, "%s=%s is not a whole number of seconds from 1 to %lld; the default of %lld s applies\n",
                 guestmount_start_limit_variable, text,
                 static_cast<long long>(longest_guestmount_start_limit.count()),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(default_guestmount_start_limit).count()));
  });
  return default_guestmount_start_limit;
}

}  // namespace platform::volumes
