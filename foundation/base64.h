// Base64 text: property-list data values, and data handed around as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KV {

// Decodes the standard alphabet (A-Z, a-z, 0-9, "+", "/") in groups of four characters; white
// space and "=" are skipped wherever they stand, and a last group of two or three characters
// gives one or two bytes. False for a last group of one, and for any other character unless
// `ignore_unknown` skips those too.
bool base64_decode(const char* text, size_t length, std::vector<uint8_t>& out, bool ignore_unknown = false);

// The standard alphabet with "=" padding, on one line.
std::string base64_encode(const uint8_t* bytes, size_t length);

}  // namespace KV
