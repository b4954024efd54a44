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

 protected:
  // Images are destroyed only through the shared pointer that made them, never through a
  // pointer to this base.
  ~DiskImage() = default;
};

}  // namespace KV
