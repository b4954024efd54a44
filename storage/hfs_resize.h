// Resizing an HFS+ volume in place: the allocation bitmap (the allocation file) is read whole,
// changed in memory and written back where it changed; the allocation file grows when the
// bitmap no longer fits; the alternate header region moves to the new end; on large journaled
// volumes the allocation file is gathered into the metadata zone near the volume's start.
#pragma once

#include <cstdint>

struct HFSVolume;

// The whole allocation file in memory. Bit k (block k) is bit 7 - k % 8 of byte k / 8; 1 = used.
struct HFSBitmap {
  uint32_t byteCount;
  uint8_t* bytes;
};

// A byte range of the bitmap to write back. A list holds up to hfs_maxRanges entries and ends
// at the first entry of length 0.
struct HFSByteRange {
  uint32_t offset;
  uint32_t length;
};
inline constexpr int hfs_maxRanges = 16;

// Grows or shrinks the volume to `newSize` bytes (rounded down to whole allocation blocks).
// 0; ENODEV (no device block size), ENOTSUP (inside a wrapper), ERANGE (larger than the device
// or than 2^32 blocks), EINVAL (not a multiple of the device block size, or a malformed header
// or bitmap), EFBIG (same size, too small for the used blocks, or no room for the grown
// allocation file), ENOENT (the allocation file would need a ninth extent), ENOMEM, or the
// errno of a failed read or write. Nothing is written before these checks pass, except that a
// large journaled volume may first have its allocation file gathered.
int hfs_resize(HFSVolume* volume, uint64_t newSize);

// A zeroed bitmap of the allocation file's size, or null (out of memory, or a size that no valid
// volume has). Free with hfs_bitmapFree.
HFSBitmap* hfs_bitmapAlloc(HFSVolume* volume);
void hfs_bitmapFree(HFSBitmap* bitmap);

// Reads the allocation file into `bitmap`. 0; EINVAL (a size that is not whole blocks); EFBIG
// (the extents do not give exactly the allocation file's blocks); the errno of a failed read.
int hfs_bitmapRead(HFSVolume* volume, HFSBitmap* bitmap);

// Writes back the allocation-file blocks that the ranges touch. 0; EINVAL (bad arguments, a
// range outside the bitmap, or blocks the extents do not reach); the errno of a failed write.
int hfs_bitmapWrite(HFSVolume* volume, const HFSBitmap* bitmap, const HFSByteRange* ranges);

// Sets or clears the bits of blocks first .. first + count - 1. False, changing nothing, when
// they do not all lie within the bitmap.
bool hfs_bitmapSetRun(HFSBitmap* bitmap, uint32_t first, uint32_t count, bool set);

// Whether block `block` is marked used; false beyond the bitmap.
bool hfs_bitmapTest(const HFSBitmap* bitmap, uint64_t block);

// Size in bytes of the metadata zone of a volume of `volumeBytes` with `blockSize` blocks.
uint64_t hfs_metadataZoneSize(uint64_t volumeBytes, uint32_t blockSize);

// On a journaled volume of at least 10 GiB, moves allocation-file extents that lie beyond the
// metadata zone into free space inside it (in `bitmap` and the header only; the caller writes
// the whole bitmap, which `ranges` then asks for). 1 when extents moved, else 0.
int hfs_allocFileRelocate(HFSVolume* volume, HFSBitmap* bitmap, HFSByteRange* ranges);

// Reads the bitmap and, when hfs_allocFileRelocate moves extents, writes bitmap and header.
int hfs_allocFileConsolidate(HFSVolume* volume);
