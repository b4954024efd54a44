/*
 * Reads and writes a disk device with pread and pwrite at the base class's `position`, so the
 * descriptor's own offset plays no part. Block size and count come from the RawDisk once it is
 * open and give the length and alignment. Transfers share one helper that records their errno in
 * disk.error.
 */
#include "storage/byte_stream_raw_disk.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/file_io.h"

namespace KV {
namespace {

// Runs one pread or pwrite on the disk's descriptor and leaves its errno in disk.error.
template <typename Transfer>
int64_t transferAtPosition(RawDisk& disk, Transfer transfer) {
  if (disk.fd == -1) {
    disk.error = EINVAL;
    return -1;
  }
  disk.error = 0;
  // A successful call does not reset errno, so an older value would otherwise be recorded as this
  // transfer's error.
  errno = 0;
  const ssize_t n = transfer();
  disk.error = errno;
  return n;
}

}  // namespace

ByteStreamRawDisk::ByteStreamRawDisk(const std::string& name) : disk(name) {}

bool ByteStreamRawDisk::_open(int openMode) {
  int flags = O_RDONLY;
  if (openMode == kWrite || openMode == kAppend) {
    flags = O_WRONLY;
  } else if (openMode == kReadWrite) {
    flags = O_RDWR;
  }
  if (disk.open(flags)) return true;
  lastError = error_from_errno(disk.error);
  return false;
}

bool ByteStreamRawDisk::_close() {
  disk.error = 0;
  errno = 0;
  return disk.close();
}

// Formed in 64 bits: 8388608 blocks of 512 bytes are 4 GiB, one more than 32 bits can hold.
uint64_t ByteStreamRawDisk::_length() { return uint64_t{disk.blockSize} * disk.blockCount; }

uint32_t ByteStreamRawDisk::_blockSize() { return disk.blockSize; }

uint32_t ByteStreamRawDisk::_alignment() { return disk.blockSize; }

// Only a range check: the next transfer passes the position itself.
bool ByteStreamRawDisk::_seek(uint64_t p) { return p <= _length(); }

int64_t ByteStreamRawDisk::_read(void* buffer, uint64_t count) {
  return transferAtPosition(disk, [&] { return kv_pread(disk.fd, buffer, count, position); });
}

int64_t ByteStreamRawDisk::_write(const void* data, uint64_t count, uint64_t*) {
  return transferAtPosition(disk, [&] { return kv_pwrite(disk.fd, data, count, position); });
}

}  // namespace KV
