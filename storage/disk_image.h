// KV::DiskImage: a read-only disk image seen as the disk it describes, a run of fixed-size
// sectors. KV::ByteStreamDiskImage turns one back into a byte stream.
#pragma once

#include <cstdint>

namespace KV {

class DiskImage {
 public:
  virtual uint32_t sectorSize() = 0;   // bytes per sector
  virtual uint64_t numSectors() = 0;   // sectors of the disk
  virtual uint64_t imageSize() = 0;    // bytes of the image file as its own structures describe it
  // Copies sector `sector` into `buffer`, whose `length` must be one sector. False when the
  // sector does not exist or cannot be decoded.
  virtual bool readSector(uint64_t sector, void* buffer, uint64_t length) = 0;
  // Copies up to `count` sectors from `first` into `buffer` (room for count sectors), stopping at
  // the disk's end: the number of sectors copied, or -1 when one of them cannot be read. The same
  // as readSector one sector after the other, which is what this default does.
  virtual int64_t readSectors(uint64_t first, uint64_t count, void* buffer);

 protected:
  // Images are destroyed only through the shared pointer that made them, never through a
  // pointer to this base.
  ~DiskImage() = default;
};

}  // namespace KV
