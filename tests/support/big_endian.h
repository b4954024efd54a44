// Big-endian fields in a byte string, for the fixture builders and for tests that read or damage
// image bytes. A field that does not fit inside the bytes throws std::out_of_range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmtest {

uint16_t be16(std::string_view bytes, uint64_t offset);
uint32_t be32(std::string_view bytes, uint64_t offset);
uint64_t be64(std::string_view bytes, uint64_t offset);
// Overwrite in place.
void put_be16(std::string& bytes, uint64_t offset, uint16_t value);
void put_be32(std::string& bytes, uint64_t offset, uint32_t value);
void put_be64(std::string& bytes, uint64_t offset, uint64_t value);

}  // namespace qmtest
