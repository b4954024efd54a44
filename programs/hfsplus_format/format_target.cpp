/*
 * Maps a volume onto a byte range of a file or block device and keeps all access inside that
 * range. A successful open fixes the range, after which write and zero take positions relative to
 * the volume and add the offset themselves. Failures come back as false with a message, and the
 * descriptor is closed by the destructor, also after an open that failed halfway.
 */
#include "programs/hfsplus_format/format_target.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hfsplus {

FormatTarget::~FormatTarget() {
  if (fd_ >= 0) ::close(fd_);
}

bool FormatTarget::open(const std::string& path, uint64_t offset, uint64_t size, std::string& error) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  bool device = exists && S_ISBLK(st.st_mode);
  if (exists && !device && !S_ISREG(st.st_mode)) {
    error = path + " is neither a regular file nor a block device";
    return false;
  }
  // On Linux, O_EXCL without O_CREAT makes opening a block device fail while the system is using
  // it. For other paths O_CREAT turns a missing one into an empty file, which is extended below.
  int flags = O_RDWR | O_CLOEXEC | (device ? O_EXCL : O_CREAT);
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint64_t target_bytes = 0;
  if (device) {
    // st_size does not give the capacity of a block device, so the kernel is asked for it.
    if (ioctl(fd_, BLKGETSIZE64, &target_bytes) != 0) {
      error = "cannot size " + path + ": " + std::strerror(errno);
      return false;
    }
  } else {
    if (fstat(fd_, &st) != 0) {
      error = "cannot size " + path + ": " + std::strerror(errno);
      return false;
    }
    target_bytes = static_cast<uint64_t>(st.st_size);
  }
  if (size == 0) {
    if (target_bytes <= offset) {
      error = path + " has no room after offset " + std::to_string(offset) + " (give a size)";
      return false;
    }
    // For example, a 10 MiB target with an offset of 1 MiB gives a 9 MiB volume.
    size = target_bytes - offset;
  }
  // The unsigned sum wraps on overflow and then comes out smaller than the offset.
  if (offset + size < offset) {
    error = "offset and size overflow";
    return false;
  }
  if (offset + size > target_bytes) {
    if (device) {
      error = path + " holds " + std::to_string(target_bytes) + " bytes, fewer than offset + size";
      return false;
    }
    // Reached only when the file is too short; a longer one keeps its length and whatever follows
    // the volume.
    if (ftruncate(fd_, static_cast<off_t>(offset + size)) != 0) {
      error = "cannot extend " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  offset_ = offset;
  size_ = size;
  return true;
}

bool FormatTarget::write(uint64_t at, const void* data, size_t length, std::string& error) {
  // Testing `at` first keeps size_ - at from wrapping, and comparing with the remainder avoids an
  // overflow in at + length.
  if (at > size_ || length > size_ - at) {
    error = "write past the end of the volume at " + std::to_string(at);
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // pwrite may take fewer bytes than asked, so the loop carries on from where it stopped. A
    // result of 0 is treated as an I/O error, as it would otherwise loop forever.
    ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "write at " + std::to_string(at) + " failed: " + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    at += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool FormatTarget::zero(uint64_t at, uint64_t length, bool required, std::string& error) {
  // fallocate rejects a length of zero, so an empty range is settled first.
  if (length == 0) return true;
  if (at > size_ || length > size_ - at) {
    error = "zeroing past the end of the volume at " + std::to_string(at);
    return false;
  }
  // Punching keeps a sparse image sparse; on a block device both modes zero the range.
  for (int mode : {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE}) {
    if (fallocate(fd_, mode, static_cast<off_t>(offset_ + at), static_cast<off_t>(length)) == 0)
      return true;
  }
  // Success here does not promise zeros: a caller that passes false must cope with old content.
  if (!required) return true;
  // The buffer is capped at 1 MiB and reused for longer ranges.
  std::vector<uint8_t> zeros(std::min<uint64_t>(length, 1 << 20), 0);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
    if (!write(at, zeros.data(), n, error)) return false;
    at += n;
    length -= n;
  }
  return true;
}

bool FormatTarget::sync(std::string& error) {
  if (fsync(fd_) != 0) {
    error = std::string("cannot flush the target: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace hfsplus
