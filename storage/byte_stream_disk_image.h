// KV::ByteStreamDiskImage: the disk inside a disk image as a byte stream, so that partition maps
// and partitions of the image are read like those of any disk. Its alignment is the image's
// sector size: the base class's block path serves reads that are not sector-aligned.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/byte_stream.h"
#include "storage/disk_image.h"

namespace KV {

class ByteStreamDiskImage : public ByteStream {
 public:
  // Takes the image's sector size now; open the stream in mode 1 (read).
  explicit ByteStreamDiskImage(std::shared_ptr<DiskImage> image);

  uint64_t _length() override;  // sectors x sector size
  uint32_t _blockSize() override { return sectorSize; }
  uint32_t _alignment() override { return sectorSize; }
  // True when dmgValidatePosition accepts p (a sector boundary up to the disk's end).
  bool _seek(uint64_t p) override;
  // Reads whole sectors at the position, stopping at the disk's end: the bytes read, 0 for a
  // count of 0 or at the end, -1 for an unaligned position or count and for a sector that
  // cannot be read.
  int64_t _read(void* buffer, uint64_t count) override;

  std::shared_ptr<DiskImage> image;
  uint32_t sectorSize;
};

// Checks a stream position against an image: 0 (logged at level 2) when it is not on a sector
// boundary or lies past the disk's end; 1 inside the disk; 2 at its end. *sector receives
// the position's sector when the result is not 0.
int dmgValidatePosition(uint32_t sectorSize, DiskImage& image, uint64_t position, uint64_t* sector);

}  // namespace KV
