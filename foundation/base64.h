// Decoding of the base64 text of property-list data values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KV {

// Decodes the standard alphabet (A-Z, a-z, 0-9, "+", "/") in groups of four characters; white
// space and "=" are skipped wherever they stand, and a last group of two or three characters
// gives one or two bytes. False for any other character and for a last group of one.
bool base64_decode(const char* text, size_t length, std::vector<uint8_t>& out);

}  // namespace KV
