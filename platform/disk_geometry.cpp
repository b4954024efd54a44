#include "platform/disk_geometry.h"

#include <stddef.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

// The ioctls below also answer on some files that are not disks; only block devices count.
bool is_disk(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTTY;
    return false;
  }
  return true;
}

}  // namespace

int disk_block_size(int fd, uint32_t* size) {
  if (!is_disk(fd)) return -1;
  int bytes = 0;
  if (ioctl(fd, BLKSSZGET, &bytes) != 0) return -1;
  *size = static_cast<uint32_t>(bytes);
  return 0;
}

int disk_block_count(int fd, uint64_t* count) {
  uint32_t size = 0;
  if (disk_block_size(fd, &size) != 0) return -1;
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
  *count = size ? bytes / size : 0;
  return 0;
}

int disk_max_block_count_read(int fd, uint64_t* count) {
  uint32_t size = 0;
  if (disk_block_size(fd, &size) != 0) return -1;
  unsigned short sectors = 0;  // in 512-byte units
  if (ioctl(fd, BLKSECTGET, &sectors) != 0) return -1;
  *count = size ? uint64_t{sectors} * 512 / size : 0;
  return 0;
}

}  // namespace platform
