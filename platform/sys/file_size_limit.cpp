#include "platform/sys/file_size_limit.h"

#include <unistd.h>

#include <limits>

namespace platform::sys {

std::optional<uint64_t> maximum_file_size(const char* path) {
  return maximum_file_size_for_bits(pathconf(path, _PC_FILESIZEBITS));
}

std::optional<uint64_t> maximum_file_size_for_bits(long bits) {
  if (bits < 2) return std::nullopt;
  // 65 signed bits already reach past what 64 unsigned ones hold.
  if (bits > 64) return std::numeric_limits<uint64_t>::max();
  return (uint64_t{1} << (bits - 1)) - 1;
}

}  // namespace platform::sys
