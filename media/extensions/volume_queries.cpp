/*
 * Answers questions about a volume from what the platform layer reports for a path.
 */
#include "media/extensions/volume_queries.h"

#include "platform/sys/file_size_limit.h"
#include "platform/sys/volume_name.h"

namespace KV {

std::optional<std::string> volume_name_at_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return platform::sys::volume_name(path.c_str());
}

bool volume_supports_large_files(const std::string& path) {
  const std::optional<uint64_t> largest = platform::sys::maximum_file_size(path.c_str());
  // The comparison is strict, so a limit of exactly 4 GiB - 1 answers false.
  return largest && *largest > 0xFFFFFFFFull;
}

}  // namespace KV
