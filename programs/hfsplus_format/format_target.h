// The file or block device a volume is formatted onto: opened close-on-exec (a block device
// exclusively, so that a mounted one is refused), sized, and written at volume offsets.
#pragma once

#include <cstdint>
#include <string>

namespace hfsplus {

class FormatTarget {
 public:
  FormatTarget() = default;
  ~FormatTarget();
  FormatTarget(const FormatTarget&) = delete;
  FormatTarget& operator=(const FormatTarget&) = delete;

  // Opens `path` for a volume of `size` bytes at `offset` (size 0: up to the target's end). A
  // regular file is created or extended as needed. False with `error` when it cannot be used.
  bool open(const std::string& path, uint64_t offset, uint64_t size, std::string& error);
  uint64_t volume_size() const { return size_; }

  // Writes `length` bytes at volume offset `at`; false with `error` on a failed or short write.
  bool write(uint64_t at, const void* data, size_t length, std::string& error);
  // Makes the range read as zeros: cheaply where the target supports it, else by writing
  // zeros when `required`, else leaving it as it is.
  bool zero(uint64_t at, uint64_t length, bool required, std::string& error);
  // Flushes the writes to the device.
  bool sync(std::string& error);

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

}  // namespace hfsplus
