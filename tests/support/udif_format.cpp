/*
 * Reads and writes big-endian integers at byte offsets, after a bounds check that throws before
 * anything is touched.
 */
#include "tests/support/udif_format.h"

#include <stdexcept>

namespace qmtest::udif {
namespace {

void require_room(std::string_view bytes, size_t offset, size_t width) {
  // Subtracts after checking `offset`, since `offset + width` could wrap around for a huge offset.
  // Offset 8 in 10 bytes leaves 2, too few for a 4-byte field.
  if (offset > bytes.size() || bytes.size() - offset < width)
    throw std::out_of_range("big-endian field past the end of the bytes");
}

}  // namespace

void put_be32(std::string& bytes, size_t offset, uint32_t value) {
  require_room(bytes, offset, 4);
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xFF);
}

void put_be64(std::string& bytes, size_t offset, uint64_t value) {
  require_room(bytes, offset, 8);
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xFF);
}

uint32_t get_be32(std::string_view bytes, size_t offset) {
  require_room(bytes, offset, 4);
  uint32_t value = 0;
  // Without the unsigned cast, a byte such as 0x80 would be sign-extended and overwrite the higher
  // bytes.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

uint64_t get_be64(std::string_view bytes, size_t offset) {
  require_room(bytes, offset, 8);
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

}  // namespace qmtest::udif
