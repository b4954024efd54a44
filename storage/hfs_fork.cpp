/*
 * Maps offsets in a fork to places on the device and moves the bytes. A fork write finds each
 * contiguous stretch with hfs_forkMap and hands it to hfs_deviceWrite, which checks the bounds,
 * cuts it into pieces and widens them to device blocks. Block reads follow the extents in the raw
 * fork data and end in hfs_deviceRead. Only the extents held in the fork data itself are followed.
 * Writes answer false with errno set, reads return the errno value.
 */
#include "storage/hfs_fork.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/file_io.h"
#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

constexpr size_t kWritePiece = 1 << 20;

// Writes `length` bytes at `offset` of the device, noting them in the volume's write record;
// false with errno.
bool write_noted(HFSVolume* volume, const uint8_t* data, size_t length, uint64_t offset) {
  // Cleared so that a short write, which may set no errno, can be told apart; hfs_deviceWrite then
  // reports EIO.
  errno = 0;
  if (kv_pwrite(volume->fd, data, length, offset) != static_cast<ssize_t>(length)) return false;
  if (volume->writeRecord == nullptr) return true;
  try {
    // Noted only after the write went through. When this runs out of memory the bytes are already
    // on the device.
    volume->writeRecord->note(offset, data, length);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Writes `length` bytes at `offset` in one piece, widened to device blocks when needed.
bool write_piece(HFSVolume* volume, const uint8_t* data, size_t length, uint64_t offset) {
  // Not 0 here: hfs_deviceWrite turns such a volume away before the divisions below.
  const uint64_t block = volume->deviceBlockSize;
  if (offset % block == 0 && length % block == 0) return write_noted(volume, data, length, offset);
  uint64_t start = offset / block * block;
  // Rounded up to a whole block. With 4096-byte blocks, 100 bytes at offset 5000 widen to 4096 ..
  // 8192, and the data goes in at byte 904.
  uint64_t end = (offset + length + block - 1) / block * block;
  if (end > volume->deviceBytes) end = volume->deviceBytes;  // an image file of odd length
  std::vector<uint8_t> widened;
  try {
    widened.resize(end - start);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  // The neighbouring bytes in the block are read first, so that writing it whole gives them back
  // unchanged.
  if (int r = hfs_deviceRead(volume, widened.data(), widened.size(), start)) {
    errno = r;
    return false;
  }
  std::memcpy(widened.data() + (offset - start), data, length);
  return write_noted(volume, widened.data(), widened.size(), start);
}

}  // namespace

HFSExtent hfs_forkExtent(const uint8_t* forkData, int i) {
  const uint8_t* p = forkData + kForkExtents + 8 * i;
  return {get32(p), get32(p + 4)};
}

// With `convert` the source is big-endian, as on disk; without it, an HFSForkData copied as it is.
// The fork keeps its own copy, so later changes to the source don't reach it.
void hfs_forkInit(HFSFork* fork, HFSVolume* volume, const void* forkData, bool convert) {
  fork->volume = volume;
  if (!convert) {
    std::memcpy(&fork->data, forkData, sizeof fork->data);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(forkData);
  fork->data.logicalSize = get64(p + kForkLogicalSize);
  fork->data.clumpSize = get32(p + kForkClumpSize);
  fork->data.totalBlocks = get32(p + kForkTotalBlocks);
  for (int i = 0; i < kForkExtentCount; ++i) fork->data.extents[i] = hfs_forkExtent(p, i);
}

// Replaces *offset by the offset in the volume, without the embedded offset, and returns how many
// bytes lie contiguous from there; 0 means failure, with errno. With 4096-byte blocks and extents
// {100, 2} and {300, 4}, offset 10000 is 1808 bytes into the second extent and becomes 1230608.
uint64_t hfs_forkMap(HFSFork* fork, uint64_t* offset) {
  const uint64_t B = fork->volume->allocationBlockSize;
  const HFSForkData& d = fork->data;
  if (*offset >= d.logicalSize || *offset / B >= d.totalBlocks) {
    errno = ERANGE;
    return 0;
  }
  uint64_t extentFirstByte = 0;
  for (const HFSExtent& e : d.extents) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    uint64_t extentBytes = uint64_t{e.blockCount} * B;
    if (*offset < extentFirstByte + extentBytes) {
      uint64_t within = *offset - extentFirstByte;
      uint64_t contiguous = extentBytes - within;
      // The last extent may reach past the logical size; bytes beyond that don't belong to the
      // fork.
      if (contiguous > d.logicalSize - *offset) contiguous = d.logicalSize - *offset;
      *offset = uint64_t{e.startBlock} * B + within;
      errno = 0;
      return contiguous;
    }
    extentFirstByte += extentBytes;
  }
  errno = ENOENT;
  return 0;
}

bool hfs_forkWrite(HFSFork* fork, const void* data, size_t length, uint64_t offset) {
  const uint64_t size = fork->data.logicalSize;
  // Compared by subtraction, so a huge length can't wrap past the check. A write never makes the
  // fork longer.
  if (offset >= size || length > size - offset) {
    errno = ERANGE;
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // A copy, because hfs_forkMap overwrites its argument and the offset in the fork is still
    // needed.
    uint64_t where = offset;
    uint64_t contiguous = hfs_forkMap(fork, &where);
    if (contiguous == 0) {
      if (errno == 0) errno = EINVAL;
      return false;
    }
    size_t piece = contiguous < length ? static_cast<size_t>(contiguous) : length;
    // Reads of a wrapped volume's forks add the wrapper offset; writes must land in the same place.
    if (!hfs_deviceWrite(fork->volume, bytes, piece, fork->volume->embeddedOffset + where))
      return false;
    bytes += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

// The buffer must hold `count` whole allocation blocks. With extents {100, 2} and {300, 4}, three
// blocks from block 1 come from block 101, then from 300 and 301.
int hfs_forkReadBlocks(HFSVolume* volume, const uint8_t* forkData, void* buffer, uint32_t first,
                       uint32_t count) {
  if (count == 0) return 0;
  const uint64_t B = volume->allocationBlockSize;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t next = first;          // the next fork block to read
  uint64_t remaining = count;
  uint64_t extentFirstBlock = 0;  // fork block at which the current extent begins
  for (int i = 0; i < kForkExtentCount && remaining > 0; ++i) {
    const HFSExtent e = hfs_forkExtent(forkData, i);
    uint64_t extentEnd = extentFirstBlock + e.blockCount;
    if (extentEnd > next) {
      uint64_t take = extentEnd - next < remaining ? extentEnd - next : remaining;
      uint64_t deviceOffset = volume->embeddedOffset + (e.startBlock + (next - extentFirstBlock)) * B;
      if (int r = hfs_deviceRead(volume, out, take * B, deviceOffset)) return r;
      out += take * B;
      next += take;
      remaining -= take;
    }
    extentFirstBlock = extentEnd;
  }
  // Blocks left over lie past the extents in the fork data; those before them are already in the
  // buffer.
  return remaining ? EFBIG : 0;
}

bool hfs_deviceWrite(HFSVolume* volume, const void* data, size_t length, uint64_t offset) {
  // Only a disk is written: a descriptor without a block size (an image file) is read only.
  if (volume->deviceBlockSize == 0) {
    errno = ENODEV;
    return false;
  }
  // The first test catches a sum that wraps around, which the second would let through.
  if (offset + length < offset || offset + length > volume->deviceBytes) {
    errno = ERANGE;
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t piece = length < kWritePiece ? length : kWritePiece;
    if (!write_piece(volume, bytes, piece, offset)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    bytes += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

int hfs_deviceRead(HFSVolume* volume, void* buffer, size_t length, uint64_t offset) {
  errno = 0;
  if (kv_pread(volume->fd, buffer, length, offset) == static_cast<ssize_t>(length)) return 0;
  // A short read without an errno, such as one past the end of the device, becomes EINVAL.
  return errno ? errno : EINVAL;
}

HFSVolume* hfs_forkVolume(HFSFork* fork) { return fork->volume; }

uint32_t hfs_blockSize(HFSVolume* volume) { return volume->allocationBlockSize; }
