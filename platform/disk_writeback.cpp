/*
 * Moves byte ranges from the page cache to the device in two steps, one that starts the writes and
 * one that waits for them, and switches a descriptor's O_DIRECT flag.
 */
#include "platform/disk_writeback.h"

#include <fcntl.h>

#include <cerrno>

namespace platform {

int start_writeback(int fd, uint64_t offset, uint64_t length) {
  // sync_file_range reads a length of 0 as "up to the end of the file", so an empty range must not
  // reach it.
  if (length == 0) return 0;
  return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

int finish_writeback(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  if (sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return -1;
  }
  // Written data is not read again: the cache is better left to others. Advice only.
  posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  return 0;
}

namespace {

int set_direct(int fd, bool direct) {
  // F_SETFL replaces the status flags as a set, so the current ones are read first to keep the
  // others, such as O_APPEND.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT) == -1 ? -1 : 0;
}

}  // namespace

int begin_direct_writes(int fd) { return set_direct(fd, true); }

int end_direct_writes(int fd) { return set_direct(fd, false); }

}  // namespace platform
