/*
 * All widths share two loops, get and put, which check the range before touching a byte, so a
 * refused put leaves the string unchanged.
 */
#include "tests/support/big_endian.h"

#include <stdexcept>

namespace qmtest {
namespace {

void require_room(std::string_view bytes, uint64_t offset, size_t width) {
  // Comparing the offset first keeps the subtraction from wrapping; adding offset and width could
  // overflow.
  if (offset > bytes.size() || bytes.size() - offset < width)
    throw std::out_of_range("big-endian field past the end of the bytes");
}

uint64_t get(std::string_view bytes, uint64_t offset, size_t width) {
  require_room(bytes, offset, width);
  uint64_t value = 0;
  // Without the cast, a byte such as 0xFF could sign-extend into the higher bits.
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

void put(std::string& bytes, uint64_t offset, size_t width, uint64_t value) {
  require_room(bytes, offset, width);
  // Runs from the last byte back: 0x1234 stores 0x34, then 0x12 before it.
  for (size_t i = width; i-- > 0; value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xFF);
}

}  // namespace

uint16_t be16(std::string_view bytes, uint64_t offset) { return static_cast<uint16_t>(get(bytes, offset, 2)); }
uint32_t be32(std::string_view bytes, uint64_t offset) { return static_cast<uint32_t>(get(bytes, offset, 4)); }
uint64_t be64(std::string_view bytes, uint64_t offset) { return get(bytes, offset, 8); }

void put_be16(std::string& bytes, uint64_t offset, uint16_t value) { put(bytes, offset, 2, value); }
void put_be32(std::string& bytes, uint64_t offset, uint32_t value) { put(bytes, offset, 4, value); }
void put_be64(std::string& bytes, uint64_t offset, uint64_t value) { put(bytes, offset, 8, value); }

}  // namespace qmtest
