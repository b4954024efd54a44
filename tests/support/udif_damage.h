// Damage to UDIF images that only their checksums show: a byte changed inside a raw chunk, whose
// stored bytes no decoder checks, with the image's checksums left as its maker wrote them.
//
//   WrittenImage written = write_udif(disk, layout, path);
//   flip_file_byte(path, raw_chunk_byte(written, first_sector, sectors).value());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/udif_writer.h"

namespace qmtest::udif {

// Where in the image file a byte in the middle of the first raw chunk lies that holds a disk
// sector in [first, first + count); nullopt when no raw chunk does.
std::optional<uint64_t> raw_chunk_byte(const WrittenImage& written, uint64_t first, uint64_t count);

// Inverts every bit of the byte at `offset` of `bytes`, or of the file at `path`. Throws
// std::out_of_range or std::runtime_error when there is no such byte.
void flip_byte(std::string& bytes, uint64_t offset);
void flip_file_byte(const std::string& path, uint64_t offset);

}  // namespace qmtest::udif
