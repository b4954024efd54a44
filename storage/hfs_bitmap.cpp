// The allocation bitmap: the whole allocation file in memory, read and written through the
// allocation file's extents.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

// The largest allocation file a valid volume has: the bitmap of 2^32 blocks plus the spare
// room a grow adds (at most 512 blocks) and one block of rounding.
uint64_t max_bitmap_bytes(uint32_t blockSize) { return 0x20000000ull + 513ull * blockSize; }

// Looked up in the header at each call, so a write after hfs_allocFileRelocate goes to the new
// extents without being told of them.
HFSExtent allocation_extent(const HFSVolume* volume, int i) {
  return hfs_forkExtent(volume->header + kAllocationFork, i);
}

}  // namespace

HFSBitmap* hfs_bitmapAlloc(HFSVolume* volume) {
  const uint32_t B = volume->allocationBlockSize;
  const uint64_t blocks = get32(volume->header + kAllocationFork + kForkTotalBlocks);
  const uint64_t bytes = blocks * B;
  // The block count comes from the volume header, so a damaged one is refused before it can ask
  // for a huge buffer.
  if (bytes == 0 || bytes > max_bitmap_bytes(B) || blocks > volume->totalBlocks) return nullptr;
  auto* bitmap = static_cast<HFSBitmap*>(std::malloc(sizeof(HFSBitmap)));
  if (!bitmap) return nullptr;
  bitmap->byteCount = static_cast<uint32_t>(bytes);
  // Zeroed, so every block counts as free until hfs_bitmapRead fills it.
  bitmap->bytes = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (!bitmap->bytes) {
    std::free(bitmap);
    return nullptr;
  }
  return bitmap;
}

void hfs_bitmapFree(HFSBitmap* bitmap) {
  if (!bitmap) return;
  std::free(bitmap->bytes);
  std::free(bitmap);
}

int hfs_bitmapRead(HFSVolume* volume, HFSBitmap* bitmap) {
  const uint64_t B = volume->allocationBlockSize;
  if (bitmap->byteCount == 0 || bitmap->byteCount % B != 0) return EINVAL;
  uint64_t filled = 0;
  bool overrun = false;
  for (int i = 0; i < kForkExtentCount && filled < bitmap->byteCount; ++i) {
    const HFSExtent e = allocation_extent(volume, i);
    if (e.blockCount == 0) break;
    uint64_t bytes = e.blockCount * B;
    if (bytes > bitmap->byteCount - filled) {
      // Cut to the room left in the buffer; the excess still makes the read fail below.
      bytes = bitmap->byteCount - filled;
      overrun = true;
    }
    if (int r = hfs_deviceRead(volume, bitmap->bytes + filled, bytes,
                               volume->embeddedOffset + e.startBlock * B))
      return r;
    filled += bytes;
  }
  const uint32_t fileBlocks = get32(volume->header + kAllocationFork + kForkTotalBlocks);
  // The extents in the header must hold the file exactly: blocks too many or too few give EFBIG,
  // though the buffer has been filled by then.
  if (overrun || filled / B != fileBlocks) return EFBIG;
  return 0;
}

int hfs_bitmapWrite(HFSVolume* volume, const HFSBitmap* bitmap, const HFSByteRange* ranges) {
  if (!volume || !bitmap || bitmap->byteCount == 0) return EINVAL;
  const uint64_t B = volume->allocationBlockSize;
  if (bitmap->byteCount % B != 0) return EINVAL;

  // The allocation-file blocks the ranges touch, each written once even where ranges overlap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [first, end) in allocation-file blocks
  for (int r = 0; r < hfs_maxRanges && ranges[r].length != 0; ++r) {
    const uint64_t offset = ranges[r].offset, length = ranges[r].length;
    // The whole list is checked before the first write, so a bad range leaves the disk untouched.
    if (offset + length > bitmap->byteCount) return EINVAL;
    // The end is rounded up to a whole block. With 4096-byte blocks, 200 bytes at offset 4000
    // touch blocks 0 and 1, which gives [0, 2).
    spans.emplace_back(offset / B, (offset + length - 1) / B + 1);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& span : spans) {
    // Spans that only touch are joined too: [0, 2) and [2, 5) become [0, 5).
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }

  for (const auto& [first, end] : merged) {
    uint64_t covered = first;
    uint64_t extentFirst = 0;
    for (int i = 0; i < kForkExtentCount && covered < end; ++i) {
      const HFSExtent e = allocation_extent(volume, i);
      if (e.blockCount == 0) break;
      const uint64_t extentEnd = extentFirst + e.blockCount;
      if (covered < extentEnd) {
        const uint64_t stop = end < extentEnd ? end : extentEnd;
        // With extents {100, 2} and {300, 4}, block 3 of the file is one block into the second
        // extent, so it lies at volume block 301.
        const uint64_t deviceOffset = volume->embeddedOffset + (e.startBlock + (covered - extentFirst)) * B;
        if (!hfs_deviceWrite(volume, bitmap->bytes + covered * B, (stop - covered) * B, deviceOffset))
          return errno ? errno : EINVAL;
        covered = stop;
      }
      extentFirst = extentEnd;
    }
    if (covered < end) return EINVAL;
  }
  return 0;
}

bool hfs_bitmapSetRun(HFSBitmap* bitmap, uint32_t first, uint32_t count, bool set) {
  const uint64_t end = uint64_t{first} + count;
  // Summed in 64 bits, so it can't wrap; a run that passes the end changes no bit at all.
  if (end > uint64_t{bitmap->byteCount} * 8) return false;
  for (uint64_t k = first; k < end; ++k) {
    // The highest bit comes first: block 10 is bit 0x20 of byte 1.
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (k % 8));
    if (set) bitmap->bytes[k / 8] |= bit;
    else bitmap->bytes[k / 8] &= static_cast<uint8_t>(~bit);
  }
  return true;
}

bool hfs_bitmapTest(const HFSBitmap* bitmap, uint64_t block) {
  // A block past the end reads as free, so a search for free blocks must keep its own bound, as
  // hfs_allocFileRelocate does.
  if (block >= uint64_t{bitmap->byteCount} * 8) return false;
  return bitmap->bytes[block / 8] & (0x80u >> (block % 8));
}
