// The volume editor's fork primitives: mapping a fork's byte offsets to the volume through its
// eight extents, reading whole allocation blocks of a fork, writing bytes of a fork, and the
// bounded, block-aligned device write that every write of the editor goes through.
#pragma once

#include <cstddef>
#include <cstdint>

struct HFSVolume;

struct HFSExtent {
  uint32_t startBlock;
  uint32_t blockCount;
};

// A fork data record in host order.
struct HFSForkData {
  uint64_t logicalSize;
  uint32_t clumpSize;
  uint32_t totalBlocks;
  HFSExtent extents[8];
};

// A fork of an open volume.
struct HFSFork {
  HFSVolume* volume;
  HFSForkData data;
};

// Extent `i` (0 to 7) of the big-endian fork data record `forkData`, in host order.
HFSExtent hfs_forkExtent(const uint8_t* forkData, int i);

// Makes a fork handle: with `convert`, `forkData` is the 80-byte big-endian record of the
// volume header; without it, an HFSForkData in host order, copied as it is.
void hfs_forkInit(HFSFork* fork, HFSVolume* volume, const void* forkData, bool convert);

// Maps the fork byte `*offset` to its byte within the volume, written back into *offset, and
// returns how many bytes from there are contiguous (to the end of the extent or of the logical
// size). 0 with errno ERANGE (outside the fork) or ENOENT (no extent holds it); errno 0 else.
uint64_t hfs_forkMap(HFSFork* fork, uint64_t* offset);

// Writes `length` bytes at fork byte `offset`, which must lie inside the logical size.
// False with errno on failure (ERANGE outside the fork).
bool hfs_forkWrite(HFSFork* fork, const void* data, size_t length, uint64_t offset);

// Reads `count` allocation blocks of the fork described by the big-endian fork data
// `forkData`, from its block `first` on, into `buffer` (count x allocation block size bytes).
// 0; the errno of a failed read (EINVAL for a short one); EFBIG when the eight extents end first.
int hfs_forkReadBlocks(HFSVolume* volume, const uint8_t* forkData, void* buffer, uint32_t first,
                       uint32_t count);

// Writes `length` bytes at device byte `offset`, which must end within the device; pieces that
// do not start and end on device block boundaries are read, patched and written back.
// False with errno (ERANGE outside the device, ENODEV for a descriptor without a device block
// size) on failure.
bool hfs_deviceWrite(HFSVolume* volume, const void* data, size_t length, uint64_t offset);

// Reads exactly `length` bytes at device byte `offset`: 0, the read's errno, or EINVAL when the
// device ended first.
int hfs_deviceRead(HFSVolume* volume, void* buffer, size_t length, uint64_t offset);

// The volume of a fork handle, and a volume's allocation block size.
HFSVolume* hfs_forkVolume(HFSFork* fork);
uint32_t hfs_blockSize(HFSVolume* volume);
