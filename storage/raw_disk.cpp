#include "storage/raw_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log.h"
#include "platform/device_names.h"
#include "platform/disk_geometry.h"
#include "platform/sys/device_in_use.h"

namespace KV {
namespace {

constexpr uint32_t kFileBlockSize = 512;

}  // namespace

RawDisk::RawDisk(const std::string& name) : path(platform::raw_disk_open_path(name)) {}

RawDisk::~RawDisk() {
  error = 0;
  errno = 0;
  close();
}

bool RawDisk::flush() {
  if (fsync(fd) == 0) return true;
  error = errno;
  return false;
}

bool RawDisk::close() {
  if (fd == -1) return true;
  // Data written to a device must be on it before the handle goes away: close alone does not
  // wait for the device's cache.
  bool ok = !writable_ || flush();
  if (::close(fd) != 0) {
    error = errno;
    ok = false;
  }
  fd = -1;
  writable_ = false;
  return ok;
}

bool RawDisk::open(int flags) {
  error = 0;
  errno = 0;
  close();
  blockSize = 0;
  blockCount = 0;
  maxTransfer = 0;

  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  fd = ::open(path.c_str(), flags | O_CLOEXEC | (writable ? O_EXCL : 0));
  if (fd < 0) {
    error = errno;
    fd = -1;
    return false;
  }
  writable_ = writable;
  return readGeometry();
}

bool RawDisk::readGeometry() {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if (S_ISREG(st.st_mode) && imageFiles_) {
    blockSize = kFileBlockSize;
    blockCount = static_cast<uint64_t>(st.st_size) / kFileBlockSize;
  } else if (S_ISBLK(st.st_mode)) {
    if (platform::disk_block_size(fd, &blockSize) != 0 || platform::disk_block_count(fd, &blockCount) != 0) {
      error = errno;
      return false;
    }
    // A write-protected disk is refused here, as an open for writing, and not at its first write.
    bool readOnly = false;
    if (writable_ && (platform::disk_read_only(fd, &readOnly) != 0 || readOnly)) {
      error = readOnly ? EROFS : errno;
      errno = error;
      return false;
    }
    // The exclusive open keeps the kernel's own mounts and claims away; the system disk, loop
    // devices and volumes served by a FUSE server are seen only by asking. Asked while the
    // device is held, so that no kernel mount can come in between.
    if (writable_) {
      if (int refusal = platform::sys::device_in_use(st.st_rdev).error; refusal != 0) {
        errno = error = refusal;
        return false;
      }
    }
  } else {
    errno = error = EINVAL;
    return false;
  }
  if (blockSize == 0 || blockCount == 0) {
    KV::log::write(2, "%s: Failed to get drive block counts: %u, %llu", path, blockSize,
                   static_cast<unsigned long long>(blockCount));
    errno = error = EINVAL;
    return false;
  }
  uint64_t maxBlocks = 0;
  if (S_ISBLK(st.st_mode) && platform::disk_max_block_count_read(fd, &maxBlocks) == 0 && maxBlocks != 0) {
    maxTransfer = maxBlocks * blockSize;
  } else {
    maxTransfer = kDefaultMaxTransfer;
  }
  return true;
}

}  // namespace KV
