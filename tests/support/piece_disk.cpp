/*
 * Builds disk contents in memory from a string of kind letters, with a small generator whose state
 * depends on the seed alone, so that results repeat exactly.
 */
#include "tests/support/piece_disk.h"

namespace qmtest {

std::string piece(char kind, uint32_t seed) {
  std::string out(kPiece, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < out.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // The top four bits shift the position by 0 to 15 within the 31-character phrase, so the text
    // is not a plain repetition.
    if (kind == 't') out[i] = "the catalog node of the volume\n"[(i + (state >> 28)) % 31];
    if (kind == 'r') out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

std::string disk_of(const std::string& kinds) {
  std::string disk;
  for (size_t i = 0; i < kinds.size(); ++i) disk += piece(kinds[i], static_cast<uint32_t>(i));
  return disk;
}

std::string sectors_of(const std::string& disk, uint64_t first, uint64_t count) {
  return disk.substr(first * 512, count * 512);
}

}  // namespace qmtest
