/*
 * Turns byte positions and counts into whole sectors of the image, and sector counts back into
 * bytes. Seeks and reads first go through dmgValidatePosition, which also yields the sector
 * number. _seek stores nothing: _read works from the base class's `position`, which must be set
 * before the call.
 */
#include "storage/byte_stream_disk_image.h"

#include <utility>

#include "foundation/log.h"

namespace KV {

// The argument is moved from first, so the sector size is asked of the member `image`, which is
// declared, and so initialized, before sectorSize. The image must not be null.
ByteStreamDiskImage::ByteStreamDiskImage(std::shared_ptr<DiskImage> image_)
    : image(std::move(image_)), sectorSize(image->sectorSize()) {}

uint64_t ByteStreamDiskImage::_length() {
  uint64_t bytes = 0;
  // A product beyond 64 bits gives length 0, and the base seek then refuses every position but 0.
  return __builtin_mul_overflow(image->numSectors(), uint64_t{sectorSize}, &bytes) ? 0 : bytes;
}

bool ByteStreamDiskImage::_seek(uint64_t p) {
  uint64_t sector = 0;
  if (dmgValidatePosition(sectorSize, *image, p, &sector) != 0) return true;
  KV::log::write(6, "%s: Invalid seek position %llu", "_seek", static_cast<unsigned long long>(p));
  return false;
}

int64_t ByteStreamDiskImage::_read(void* buffer, uint64_t count) {
  uint64_t sector = 0;
  if (dmgValidatePosition(sectorSize, *image, position, &sector) == 0) {
    KV::log::write(6, "%s: Invalid read position %llu", "_read", static_cast<unsigned long long>(position));
    return -1;
  }
  if (count % sectorSize != 0) {
    KV::log::write(6, "%s: Invalid read length %llu", "_read", static_cast<unsigned long long>(count));
    return -1;
  }
  const int64_t sectors = image->readSectors(sector, count / sectorSize, buffer);
  return sectors < 0 ? -1 : sectors * static_cast<int64_t>(sectorSize);
}

int dmgValidatePosition(uint32_t sectorSize, DiskImage& image, uint64_t position, uint64_t* sector) {
  if (sectorSize == 0 || position % sectorSize != 0) {
    KV::log::write(2, "%s: Position is not sector aligned %llu", "dmgValidatePosition",
                   static_cast<unsigned long long>(position));
    return 0;
  }
  *sector = position / sectorSize;
  const uint64_t sectors = image.numSectors();
  // With 100 sectors of 512 bytes, position 50688 is sector 99 and gives 1, 51200 gives 2 and
  // 51712 gives 0.
  if (*sector == sectors) return 2;
  if (*sector < sectors) return 1;
  KV::log::write(2, "%s: Out of range sector %llu for position %llu", "dmgValidatePosition",
                 static_cast<unsigned long long>(*sector), static_cast<unsigned long long>(position));
  return 0;
}

}  // namespace KV
