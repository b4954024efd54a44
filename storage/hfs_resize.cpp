#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

// The bitmap bytes that hold the bits of blocks first .. first + count - 1.
HFSByteRange bytes_of_blocks(uint64_t first, uint64_t count) {
  const uint64_t firstByte = first / 8, lastByte = (first + count - 1) / 8;
  return {static_cast<uint32_t>(firstByte), static_cast<uint32_t>(lastByte - firstByte + 1)};
}

// The highest used block among 1 .. last, 0 when none is used.
uint64_t last_used_block(const HFSBitmap* bitmap, uint64_t last) {
  for (uint64_t k = last; k >= 1; --k) {
    // Whole bytes of free blocks are passed over at once.
    if (k % 8 == 7 && k / 8 < bitmap->byteCount && bitmap->bytes[k / 8] == 0) {
      k -= 7;
      continue;
    }
    if (hfs_bitmapTest(bitmap, k)) return k;
  }
  return 0;
}

bool grow_bitmap(HFSBitmap* bitmap, uint64_t bytes) {
  auto* grown = static_cast<uint8_t*>(std::realloc(bitmap->bytes, bytes));
  if (!grown) return false;
  std::memset(grown + bitmap->byteCount, 0, bytes - bitmap->byteCount);
  bitmap->bytes = grown;
  bitmap->byteCount = static_cast<uint32_t>(bytes);
  return true;
}

void set_total_blocks(HFSVolume* volume, uint32_t total) {
  volume->totalBlocks = total;
  put32(volume->header + kTotalBlocks, total);
}

struct BitmapHolder {
  HFSBitmap* bitmap;
  ~BitmapHolder() { hfs_bitmapFree(bitmap); }
};

}  // namespace

int hfs_resize(HFSVolume* volume, uint64_t newSize) {
  if (volume->deviceBlockSize == 0) return ENODEV;
  if (volume->embeddedOffset != 0) return ENOTSUP;
  const uint64_t B = volume->allocationBlockSize;
  if (newSize > B * 0xFFFFFFFFull) return ERANGE;
  // A volume larger than its device would hold blocks that do not exist.
  if (newSize > volume->deviceBytes) return ERANGE;
  if (newSize % volume->deviceBlockSize != 0) return EINVAL;

  uint8_t* header = volume->header;
  const uint32_t alt = alternate_header_blocks(static_cast<uint32_t>(B));
  const uint64_t total = volume->totalBlocks;
  const uint64_t freeBlocks = get32(header + kFreeBlocks);
  if (total <= alt || freeBlocks > total) return EINVAL;

  const uint64_t N = newSize & ~(B - 1);
  const uint64_t old = B * total;
  if (N == old) return EFBIG;
  if (N < B * (total - freeBlocks)) return EFBIG;

  hfs_allocFileConsolidate(volume);
  BitmapHolder holder{hfs_bitmapAlloc(volume)};
  HFSBitmap* bitmap = holder.bitmap;
  if (!bitmap) return ENOMEM;
  if (int r = hfs_bitmapRead(volume, bitmap)) return r;
  // Every block of the volume needs its bit.
  if (uint64_t{bitmap->byteCount} * 8 < total) return EINVAL;

  const bool shrink = N < old;
  uint64_t newFree;
  if (shrink) {
    const uint64_t lastUsed = last_used_block(bitmap, total - alt - 1);
    if (N / B < lastUsed + 1 + alt) return EFBIG;
    if (get32(header + kNextAllocation) > N / B - alt)
      put32(header + kNextAllocation, static_cast<uint32_t>(lastUsed + 1));
    if (volume->deviceBytes >= alt * B) {
      std::vector<uint8_t> zeros(alt * B, 0);
      hfs_deviceWrite(volume, zeros.data(), zeros.size(), volume->deviceBytes - alt * B);
    }
    newFree = freeBlocks - (old - N) / B;
  } else {
    const uint64_t added = (N - old) / B;
    if (added + total > 0xFFFFFFFFull) return EFBIG;
    newFree = freeBlocks + added;
  }

  HFSByteRange ranges[hfs_maxRanges] = {};
  ranges[0] = bytes_of_blocks(total - alt, alt);
  hfs_bitmapSetRun(bitmap, static_cast<uint32_t>(total - alt), alt, false);

  const uint64_t T = N / B;
  int next = 1;
  if (!shrink) {
    const uint64_t A = (T + 7) / 8;
    if (A > 0x20000000ull) return EFBIG;
    const uint64_t Bn = (A + B - 1) / B;
    if (Bn >= newFree) return EFBIG;
    uint8_t* fork = header + kAllocationFork;
    const uint64_t K = get32(fork + kForkTotalBlocks);
    // Some formatters give the allocation file a logical size of just the bits in use; the
    // bitmap of the grown volume must lie within it, or nothing beyond it can be allocated.
    if (Bn <= K && get64(fork + kForkLogicalSize) < A) put64(fork + kForkLogicalSize, B * K);
    if (Bn > K) {
      const uint64_t S = Bn + std::min<uint64_t>(Bn / 10, 512);
      int slot = 0;
      while (slot < kForkExtentCount && hfs_forkExtent(fork, slot).blockCount != 0) ++slot;
      if (slot == kForkExtentCount) return ENOENT;
      // The added allocation-file blocks start at the old end; they must end before the new
      // alternate header region.
      if (total + (S - K) + alt > T) return EFBIG;
      if (!grow_bitmap(bitmap, B * S)) return ENOMEM;
      put32(fork + kForkTotalBlocks, static_cast<uint32_t>(S));
      put64(fork + kForkLogicalSize, B * S);

      const HFSByteRange added = {static_cast<uint32_t>(total / 8),
                                  static_cast<uint32_t>(B * S - total / 8)};
      const bool replaced = added.offset == ranges[0].offset;
      ranges[replaced ? 0 : 1] = added;
      put32(fork + kForkExtents + 8 * slot, static_cast<uint32_t>(total));
      put32(fork + kForkExtents + 8 * slot + 4, static_cast<uint32_t>(S - K));
      hfs_bitmapSetRun(bitmap, static_cast<uint32_t>(total), static_cast<uint32_t>(S - K), true);

      set_total_blocks(volume, static_cast<uint32_t>(T));
      const bool relocated = hfs_allocFileRelocate(volume, bitmap, ranges) == 1;
      newFree -= S - K;
      next = replaced && !relocated ? 1 : 2;
    }
  }
  ranges[next] = bytes_of_blocks(T - alt, alt);
  hfs_bitmapSetRun(bitmap, static_cast<uint32_t>(T - alt), alt, true);

  if (int r = hfs_bitmapWrite(volume, bitmap, ranges)) return r;
  set_total_blocks(volume, static_cast<uint32_t>(T));
  put32(header + kFreeBlocks, static_cast<uint32_t>(newFree));
  return hfs_writeVolumeHeader(volume, shrink ? static_cast<int64_t>(newSize) : -1);
}
