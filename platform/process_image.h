// Where the running program lies in memory, for call stacks that are read elsewhere: the start
// of the process's lowest mapping (the original platform asks its kernel for the first region of
// the task; Linux lists the mappings in /proc/self/maps, lowest first), and the return addresses
// of the calling thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

inline constexpr const char* default_process_maps = "/proc/self/maps";

// The start address of the lowest mapping in `maps_path` (the first line's "START-END ..."); nothing
// when the file cannot be read or its first line is no mapping.
std::optional<uint64_t> lowest_mapping_start(const char* maps_path = default_process_maps);

// lowest_mapping_start() of this process, read once on first use and then kept.
std::optional<uint64_t> process_load_address();

// The return addresses of the calling thread's stack, innermost first (this function's caller
// first), at most `limit` of them.
std::vector<uintptr_t> call_stack_return_addresses(size_t limit = 128);

}  // namespace platform
