#include "tool/destination_writes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/file_io.h"
#include "platform/disk_writeback.h"

namespace {

// Where an HFS+ volume keeps its header, and its alternate counted back from its end.
constexpr uint64_t kHeaderOffset = 1024;
constexpr uint64_t kAlternateFromEnd = 1024;
constexpr uint64_t kHeaderBytes = 512;

// Zeros over bytes [offset, offset + kHeaderBytes) of `fd`, cut at `end`; false with errno set.
bool clear_range(int fd, uint64_t offset, uint64_t end) {
  static const uint8_t zeros[kHeaderBytes] = {};
  if (offset >= end) return true;
  return write_fully(fd, zeros, std::min(kHeaderBytes, end - offset), offset);
}

}  // namespace

bool write_fully(int fd, const uint8_t* data, uint64_t count, uint64_t offset) {
  if (fd == -1) {
    errno = EINVAL;
    return false;
  }
  while (count > 0) {
    const ssize_t n = kv_pwrite(fd, data, count, offset);
    if (n < 0) return false;
    if (n == 0) {
      // Nothing written and no error: the device has no room left there.
      errno = ENOSPC;
      return false;
    }
    data += n;
    count -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

int clear_volume_headers(int fd, uint64_t volumeBytes) {
  // A copy may have written past the cache, which takes only whole aligned blocks; these writes
  // are smaller. Failing to switch shows in the writes themselves.
  platform::end_direct_writes(fd);
  if (!clear_range(fd, kHeaderOffset, volumeBytes)) return errno;
  if (volumeBytes >= kAlternateFromEnd && !clear_range(fd, volumeBytes - kAlternateFromEnd, volumeBytes)) return errno;
  return fsync(fd) == 0 ? 0 : errno;
}
