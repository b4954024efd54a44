/*
 * Tells whether an ext file system keeps a journal from one read of the superblock's first 96
 * bytes, with the magic number checked before the feature bit is tested.
 */
#include "storage/ext_superblock.h"

#include <unistd.h>

#include <cstdint>

#include "foundation/little_endian.h"

namespace {

namespace le = KV::little_endian;

// The superblock lies at byte 1024; its fields are little-endian.
constexpr off_t kSuperblockOffset = 1024;
constexpr size_t kMagic = 0x38;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr size_t kFeatureCompat = 0x5C;
constexpr uint32_t kHasJournal = 0x0004;

}  // namespace

std::optional<bool> ext_has_journal(int fd) {
  uint8_t sb[kFeatureCompat + 4];
  // A short read counts as a failed one.
  if (pread(fd, sb, sizeof sb, kSuperblockOffset) != static_cast<ssize_t>(sizeof sb)) return std::nullopt;
  if (le::get16(sb + kMagic) != kExtMagic) return std::nullopt;
  return (le::get32(sb + kFeatureCompat) & kHasJournal) != 0;
}
