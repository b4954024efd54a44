// How long a guest mount's server may take to come up before it is ended. The default is twice
// the slowest start measured; QUILLMORE_GUESTMOUNT_START_LIMIT (whole seconds) sets another, for
// a machine slower than those measured, or for a test that must not wait five minutes to see
// the limit at work.
#pragma once

#include <chrono>
#include <optional>

namespace platform::volumes {

inline constexpr const char* guestmount_start_limit_variable = "QUILLMORE_GUESTMOUNT_START_LIMIT";
// The first start after a boot builds the appliance: under the emulator, on two cores of a
// machine busy with other work, that took two and a half minutes (three quarters of a minute on
// an idle one); later starts take under a minute. Twice the worst seen.
inline constexpr std::chrono::milliseconds default_guestmount_start_limit = std::chrono::minutes(5);
inline constexpr std::chrono::seconds longest_guestmount_start_limit = std::chrono::hours(24);

// The limit that the variable's value names: the default when `text` is null (unset); nothing
// when it is not a whole number of seconds from 1 to a day.
std::optional<std::chrono::milliseconds> parse_guestmount_start_limit(const char* text);

// This process's limit: the variable's, or the default when it is unset or holds no valid limit
// (then one line on standard error says so, once).
std::chrono::milliseconds guestmount_start_limit();

}  // namespace platform::volumes
