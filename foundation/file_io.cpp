#include "foundation/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/bounded_file.h"
#include "platform/cancellation.h"

ssize_t kv_pread(int fd, void* buffer, size_t count, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && platform::cancellation::retry_after_interrupt(errno));
  return n;
}

ssize_t kv_pwrite(int fd, const void* data, size_t count, uint64_t offset) {
  ssize_t n;
  do {
    n = pwrite(fd, data, count, static_cast<off_t>(offset));
  } while (n < 0 && platform::cancellation::retry_after_interrupt(errno));
  return n;
}

namespace KV {
namespace {

bool fail_with_errno(int err, ErrorSlot slot) {
  if (slot != nullptr) *slot = error_from_errno(err);
  return false;
}

}  // namespace

std::string read_file_contents(const korvane::u8string& path) {
  std::string contents;
  read_file_contents(path, contents, nullptr);
  return contents;
}

bool read_file_contents(const korvane::u8string& path, std::string& contents, ErrorSlot slot, size_t max_size) {
  if (platform::read_bounded_file(path.str(), max_size, contents)) return true;
  return fail_with_errno(errno, slot);
}

bool write_file_contents(const void* data, size_t size, const korvane::u8string& path, ErrorSlot slot) {
  FILE* file = KV::fopen(path, "w", slot);
  if (file == nullptr) return false;
  // The stream buffers what fwrite takes; a full disk or an I/O error often shows only when the
  // buffer is flushed or the file closed, so each of the three steps must succeed.
  int err = 0;
  errno = 0;
  if (size > 0 && std::fwrite(data, 1, size, file) != size) err = errno != 0 ? errno : EIO;
  errno = 0;
  if (err == 0 && std::fflush(file) != 0) err = errno != 0 ? errno : EIO;
  errno = 0;
  if (std::fclose(file) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  return err == 0 ? true : fail_with_errno(err, slot);
}

}  // namespace KV
