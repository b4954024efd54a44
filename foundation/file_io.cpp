#include "foundation/file_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t kv_pread(int fd, void* buffer, size_t count, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t kv_pwrite(int fd, const void* data, size_t count, uint64_t offset) {
  ssize_t n;
  do {
    n = pwrite(fd, data, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}
