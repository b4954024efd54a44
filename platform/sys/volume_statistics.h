// Sizes, identity and state of the volume that holds a path.
#pragma once

#include <cstdint>

namespace platform::sys {

struct volume_statistics {
  uint64_t fragment_size = 0;     // the unit of the block counts (f_frsize, not the I/O size)
  uint64_t total_blocks = 0;
  uint64_t available_blocks = 0;  // free to unprivileged users
  uint64_t free_blocks = 0;       // free, the blocks kept for root included
  uint64_t total_files = 0;       // file nodes (inodes); 0 where the file system has no fixed number
  uint64_t free_files = 0;
  uint64_t filesystem_id = 0;
  bool read_only = false;
};

// statvfs of the path (a final symbolic link is followed); false with errno on failure.
bool volume_statistics_of(const char* path, volume_statistics& out);

}  // namespace platform::sys
