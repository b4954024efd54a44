// Placement of the allocation file: the metadata zone of large journaled volumes and the
// gathering of the allocation file's extents into it.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

struct Run {
  uint64_t first = 0;
  uint64_t length = 0;
};

// The longest run of clear bits among blocks first .. last (inclusive); ties go to the earliest.
Run longest_free_run(const HFSBitmap* bitmap, uint64_t first, uint64_t last) {
  Run best, current;
  for (uint64_t k = first; k <= last; ++k) {
    if (hfs_bitmapTest(bitmap, k)) {
      current.length = 0;
      continue;
    }
    if (current.length == 0) current.first = k;
    if (++current.length > best.length) best = current;
  }
  // With no clear bit, or with `first` past `last`, this is {0, 0}, so a caller must check the
  // length before it uses the start.
  return best;
}

}  // namespace

// Adds up shares that depend on the volume size `a`, then rounds down to whole units. At 10 GiB
// and 4096-byte blocks the sum is about 290.7 MiB and the unit 128 MiB, so the zone is 256 MiB, or
// 65536 blocks.
uint64_t hfs_metadataZoneSize(uint64_t a, uint32_t b) {
  if (b == 0) return 0;
  const uint64_t G = a / GiB;
  const uint64_t H = a / (100 * GiB) + 1;
  // The stretch of volume that one bitmap block maps: 8 * b bits, each for b bytes.
  const uint64_t unit = 8ull * b * b;
  uint64_t bitmap = a / b / 8;
  bitmap = (bitmap + b - 1) / b * b;
  uint64_t sum = bitmap;
  sum += std::min(G * 10 * MiB, GiB) | 0xFF;
  sum += unit;
  sum += std::min(H * 4 * MiB, 128 * MiB) + std::min(H * 8 * MiB, 512 * MiB);
  sum += std::max(std::min(G * 5 * MiB, 512 * MiB), 10 * MiB);
  sum += 64 * ((std::bit_ceil(std::max<uint64_t>(std::min<uint64_t>(G * 256, 2097152), 2048)) - 1) +
               (std::bit_ceil(std::max<uint64_t>(std::min<uint64_t>(G * 32, 262144), 2048)) - 1));
  return sum / unit * unit;
}

// Gives 1 when it changed the fork's extents in the header and the bits in `bitmap`, both in
// memory only; 0 when it left them alone.
int hfs_allocFileRelocate(HFSVolume* volume, HFSBitmap* bitmap, HFSByteRange* ranges) {
  const uint64_t B = volume->allocationBlockSize;
  uint8_t* fork = volume->header + kAllocationFork;
  if (volume->totalBlocks == 0 || bitmap->byteCount == 0) return 0;
  uint64_t zone = 0;
  const bool journaled = get32(volume->header + kAttributes) & kJournaledAttribute;
  if (journaled && B * volume->totalBlocks >= 10 * GiB)
    zone = static_cast<uint32_t>(hfs_metadataZoneSize(B * volume->totalBlocks, static_cast<uint32_t>(B))) / B;

  HFSExtent E[kForkExtentCount] = {};
  int used = 0;
  while (used < kForkExtentCount && hfs_forkExtent(fork, used).blockCount != 0) {
    E[used] = hfs_forkExtent(fork, used);
    ++used;
  }
  if (used == 0) return 0;
  if (std::none_of(E, E + used, [zone](const HFSExtent& e) { return e.startBlock > zone; })) return 0;
  const uint32_t fileBlocks = get32(fork + kForkTotalBlocks);
  uint64_t need = fileBlocks > E[0].blockCount ? fileBlocks - E[0].blockCount : 0;
  if (zone == 0) return 0;

  // Never look past the volume or the bitmap.
  const uint64_t lastBlock =
      std::min<uint64_t>(volume->totalBlocks, uint64_t{bitmap->byteCount} * 8) - 1;
  Run run = longest_free_run(bitmap, 1, std::min(zone, lastBlock));
  if (run.length < need) {
    // No run in the zone is long enough, so twice the zone is searched; a run still too short
    // takes the whole extents that fit.
    run = longest_free_run(bitmap, 1, std::min(2 * zone, lastBlock));
    need = std::min(need, run.length);
  }
  uint64_t place = run.first;
  if (need == 0) return 0;

  uint64_t s, L;
  // The first extent can grow in place. With extents {1, 10} and {70000, 10} and a free run from
  // block 11, the second moves to 11 and the fork ends up with the single extent {1, 20}.
  if (uint64_t{E[0].startBlock} + E[0].blockCount == place) {
    s = E[0].startBlock;
    L = E[0].blockCount;
    E[0] = {};
  } else {
    s = place;
    L = 0;
  }
  for (int k = 1; k < used; ++k) {
    const HFSExtent e = E[k];
    if (e.startBlock >= s) {
      if (need < e.blockCount) break;
      // As many blocks are taken as are freed, so the count of used blocks stays the same.
      hfs_bitmapSetRun(bitmap, e.startBlock, e.blockCount, false);
      hfs_bitmapSetRun(bitmap, static_cast<uint32_t>(place), e.blockCount, true);
      E[k] = {};
      need -= e.blockCount;
      place += e.blockCount;
      L += e.blockCount;
    } else if (uint64_t{e.startBlock} + e.blockCount == s) {
      // Ends where the gathered run begins, so it joins in front without moving.
      s = e.startBlock;
      L += e.blockCount;
      E[k] = {};
    }
  }
  if (L == 0) return 0;

  std::memset(fork + kForkExtents, 0, 8 * kForkExtentCount);
  int slot = 0;
  bool placed = false;
  for (int k = 0; k < kForkExtentCount; ++k) {
    uint8_t* p = fork + kForkExtents + 8 * slot;
    if (E[k].blockCount != 0) {
      put32(p, E[k].startBlock);
      put32(p + 4, E[k].blockCount);
      ++slot;
    } else if (!placed) {
      put32(p, static_cast<uint32_t>(s));
      put32(p + 4, static_cast<uint32_t>(L));
      ++slot;
      placed = true;
    }
  }
  // Gathering can change which part of the file an extent holds, so the whole bitmap is written,
  // not just the changed bits.
  ranges[0] = {0, bitmap->byteCount};
  ranges[1] = {0, 0};
  return 1;
}

int hfs_allocFileConsolidate(HFSVolume* volume) {
  if (hfs_forkExtent(volume->header + kAllocationFork, 0).blockCount == volume->totalBlocks) return 0;
  HFSBitmap* bitmap = hfs_bitmapAlloc(volume);
  if (!bitmap) return EINVAL;
  int result = hfs_bitmapRead(volume, bitmap);
  if (result == 0) {
    HFSByteRange ranges[hfs_maxRanges] = {};
    if (hfs_allocFileRelocate(volume, bitmap, ranges) == 1) {
      // The header in memory already names the new extents, so this writes to the new place. The
      // header follows last; written earlier, it would point to blocks that don't hold the bitmap
      // yet.
      result = hfs_bitmapWrite(volume, bitmap, ranges);
      if (result == 0) result = hfs_writeVolumeHeader(volume, -1);
    }
  }
  hfs_bitmapFree(bitmap);
  return result;
}
