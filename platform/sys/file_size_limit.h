// The largest file a volume can hold, as the volume tells it: the number of bits its file sizes
// take as signed numbers (pathconf's file-size bits).
#pragma once

#include <cstdint>
#include <optional>

namespace platform::sys {

// The largest file size of the volume that holds path (links followed); nothing when the volume
// does not tell or path cannot be examined. The C library answers from its own table of file
// systems, and takes those it does not know (tmpfs, FUSE mounts) for 32-bit ones.
std::optional<uint64_t> maximum_file_size(const char* path);

// The largest size that a signed number of `bits` bits holds (2^(bits-1) - 1, at most the largest
// unsigned 64-bit value); nothing for fewer than 2 bits.
std::optional<uint64_t> maximum_file_size_for_bits(long bits);

}  // namespace platform::sys
