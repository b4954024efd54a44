// Writeback of data written to a disk through the system's cache. The original platform's raw
// disk devices write straight to the medium; a Linux block device keeps what is written in
// memory and writes it out later. A copy of gigabytes would then fill memory with data that is
// not yet on the medium and report progress long before it is; pushing each written range out
// while the copy goes on keeps memory bounded and progress honest, and lets the device work
// while the writer prepares the next range.
#pragma once

#include <cstdint>

namespace platform {

// Starts writing bytes [offset, offset + length) of `fd` out to the medium without waiting.
// 0, or -1 with errno.
int start_writeback(int fd, uint64_t offset, uint64_t length);

// Waits until bytes [offset, offset + length) of `fd` are on the medium (starting their
// writeback where it has not started) and drops them from the cache. 0, or -1 with errno: a
// failure is a write that did not reach the medium, and is reported here, not again later.
int finish_writeback(int fd, uint64_t offset, uint64_t length);

// Makes writes of `fd` go straight to the medium, past the cache: the cache is then neither filled
// nor flushed, and a write is on the medium when it returns. Each write's buffer, offset and
// length must then be aligned to the device's logical block size (a page-aligned buffer and whole
// sectors suit every device). 0, or -1 with errno when the device or file cannot do it.
int begin_direct_writes(int fd);

// Writes of `fd` go through the cache again. 0, or -1 with errno.
int end_direct_writes(int fd);

}  // namespace platform
