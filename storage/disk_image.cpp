/*
 * Builds a multi-sector read from single readSector calls; a failure gives -1 even when earlier
 * sectors are already in the buffer.
 */
#include "storage/disk_image.h"

namespace KV {

int64_t DiskImage::readSectors(uint64_t first, uint64_t count, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t size = sectorSize();
  uint64_t done = 0;
  for (uint64_t sector = first; done < count && sector < numSectors(); ++done, ++sector, out += size) {
    if (!readSector(sector, out, size)) return -1;
  }
  return static_cast<int64_t>(done);
}

}  // namespace KV
