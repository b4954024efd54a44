// Geometry of a disk device, asked through its descriptor: the block-size, block-count and
// largest-read questions that the original platform answers with disk ioctls. On Linux a
// disk is a block device; any other descriptor (a regular file, a pipe) is not a disk.
#pragma once

#include <cstdint>

namespace platform {

// Logical block size of the disk behind `fd`. 0, or -1 with errno (ENOTTY: not a disk).
int disk_block_size(int fd, uint32_t* size);
// Number of logical blocks of the disk behind `fd`. 0, or -1 with errno.
int disk_block_count(int fd, uint64_t* count);
// Largest single read the driver accepts, in logical blocks. 0, or -1 with errno.
int disk_max_block_count_read(int fd, uint64_t* count);

}  // namespace platform
