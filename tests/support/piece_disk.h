// Small test disks made of 64 KiB pieces of known kinds, so that a test of a disk-image writer
// or reader controls which chunks are empty, compressible or incompressible.
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

inline constexpr uint64_t kPiece = 64 * 1024;
inline constexpr uint64_t kPieceSectors = kPiece / 512;

// One piece: 'z' zeros, 't' text (compresses well), 'r' random bytes (does not compress);
// the same kind and seed always give the same bytes.
std::string piece(char kind, uint32_t seed);
// A disk of pieces of the given kinds, e.g. "ztrt"; piece i is seeded with i.
std::string disk_of(const std::string& kinds);
// `count` 512-byte sectors of `disk` from sector `first`.
std::string sectors_of(const std::string& disk, uint64_t first, uint64_t count);

}  // namespace qmtest
