/*
 * Finds a stored byte of a raw chunk from the tables that the writer returned, and inverts single
 * bytes in memory or in a file.
 */
#include "tests/support/udif_damage.h"

#include <fstream>
#include <stdexcept>

namespace qmtest::udif {

std::optional<uint64_t> raw_chunk_byte(const WrittenImage& written, uint64_t first, uint64_t count) {
  for (const BlockTable& t : written.tables) {
    for (const ChunkRecord& c : t.chunks) {
      const uint64_t start = t.first_sector + c.first_sector;
      const bool holds = start < first + count && first < start + c.sector_count;
      // Chunk offsets count from the table's data offset, so both are added: 0 + 1024 + 4096 / 2
      // gives byte 3072.
      if (c.type == kRaw && c.length > 0 && holds) return t.data_offset + c.offset + c.length / 2;
    }
  }
  return std::nullopt;
}

void flip_byte(std::string& bytes, uint64_t offset) { bytes.at(offset) = static_cast<char>(~bytes.at(offset)); }

void flip_file_byte(const std::string& path, uint64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  if (!file.seekg(static_cast<std::streamoff>(offset)) || !file.get(byte)) throw std::runtime_error("can't read " + path);
  // Reading moved the position on by one, so seek back before writing.
  if (!file.seekp(static_cast<std::streamoff>(offset)) || !file.put(static_cast<char>(~byte)) || !file.flush())
    throw std::runtime_error("can't write " + path);
}

}  // namespace qmtest::udif
