// KV::ByteStreamRawDisk: a byte stream over a disk device (a block device: KV::RawDisk), read and
// written with positional I/O at the stream's position. Its alignment is the device's
// block size, so unaligned reads go through the base class's block buffer.
#pragma once

#include <string>

#include "storage/byte_stream.h"
#include "storage/raw_disk.h"

namespace KV {

class ByteStreamRawDisk : public ByteStream {
 public:
  // `name` as for KV::RawDisk; nothing is opened until open().
  explicit ByteStreamRawDisk(const std::string& name);

  // Opens the device write-only (modes 2 and 4), read-write (3) or read-only (others), as
  // KV::RawDisk::open does: a device in use refuses the modes that write (EBUSY). A failure
  // leaves the errno as a "KV::SYSTEM" error in lastError.
  bool _open(int mode) override;
  // Closes the descriptor (synced first when writable); false when that failed.
  bool _close() override;
  // Block size x block count.
  uint64_t _length() override;
  uint32_t _blockSize() override;
  uint32_t _alignment() override;
  // True when p is within the device (its end included); the position itself is the base's.
  bool _seek(uint64_t p) override;
  // pread/pwrite at `position`; -1 with disk.error set on failure (EINVAL when not open).
  int64_t _read(void* buffer, uint64_t count) override;
  int64_t _write(const void* data, uint64_t count, uint64_t* length) override;

  RawDisk disk;
};

}  // namespace KV
