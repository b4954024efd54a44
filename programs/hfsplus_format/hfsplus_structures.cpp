/*
 * Encodes fork records and bitmap runs into buffers the caller has sized, and converts dates by
 * clamping them.
 */
#include "programs/hfsplus_format/hfsplus_structures.h"

namespace hfsplus {

void put_fork(uint8_t* p, const Fork& fork) {
  put64(p, fork.logical_size);
  put32(p + 8, fork.clump_size);
  put32(p + 12, fork.total_blocks);
  for (int i = 0; i < 8; ++i) {
    put32(p + 16 + 8 * i, fork.extents[i].start);
    put32(p + 20 + 8 * i, fork.extents[i].count);
  }
}

// Partial bytes at either end go bit by bit, whole bytes at once: first 6, count 12 sets bits 6
// and 7, fills byte 1, then sets 16 and 17.
void set_bits(uint8_t* map, uint64_t first, uint64_t count) {
  uint64_t b = first, end = first + count;
  while (b < end && (b % 8)) { map[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8)); ++b; }
  if (end - b >= 8) {
    std::memset(&map[b / 8], 0xFF, (end - b) / 8);
    b += (end - b) / 8 * 8;
  }
  while (b < end) { map[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8)); ++b; }
}

uint32_t hfs_time(int64_t unix_seconds) {
  int64_t t = unix_seconds + kHfsEpochOffset;
  if (t < 0) return 0;
  if (t > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(t);
}

}  // namespace hfsplus
