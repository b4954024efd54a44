// The one reading of an unsigned decimal number that the kernel writes (sysfs attributes, uevent
// values, mount ids): ASCII digits and nothing else. A sign, a blank, a line end, a NUL and
// whatever follows it, or a value beyond 64 bits make it no number: the kernel writes none of
// these, so such a text was cut, padded or made by someone else, and wrapping or trimming it would
// pass off a wrong value (a size of -1 as 18446744073709551615) as the device's own.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform {

// The value of `text` when it is one or more digits whose value fits 64 bits; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The same, for a narrower unsigned type: nothing when the value does not fit it.
template <typename Unsigned>
std::optional<Unsigned> parse_decimal_as(std::string_view text) {
  static_assert(std::numeric_limits<Unsigned>::is_integer && !std::numeric_limits<Unsigned>::is_signed);
  const std::optional<uint64_t> value = parse_decimal(text);
  if (!value || *value > std::numeric_limits<Unsigned>::max()) return std::nullopt;
  return static_cast<Unsigned>(*value);
}

}  // namespace platform
