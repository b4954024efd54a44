// The swap areas that the kernel is using: partitions, whole disks and files, as /proc/swaps
// lists them (read through libmount, which undoes the octal escapes of the names).
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace platform::sys {

inline constexpr const char* default_swaps = "/proc/swaps";

// The paths of the active swap areas, in the kernel's order. A kernel without swap has no list:
// that is no swap area. Empty with ec set when the list cannot be read.
std::vector<std::string> read_swap_areas(std::error_code& ec, const char* swaps = default_swaps);

}  // namespace platform::sys
