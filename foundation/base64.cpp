/*
 * Converts between bytes and base64 text through a 24-bit word that holds one group: four sextets
 * or three bytes, the first in the highest bits. Decoding fills the word sextet by sextet and
 * empties it at the fourth; encoding works the other way.
 */
#include "foundation/base64.h"

#include <algorithm>
#include <cctype>

namespace KV {
namespace {

// The 6-bit value of a base64 character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of a group of `n` sextets (2 to 4) packed into the top of `bits`.
void flushGroup(uint32_t bits, int n, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(bits >> 16));
  if (n >= 3) out.push_back(static_cast<uint8_t>(bits >> 8));
  if (n == 4) out.push_back(static_cast<uint8_t>(bits));
}

}  // namespace

bool base64_decode(const char* text, size_t length, std::vector<uint8_t>& out, bool ignore_unknown) {
  out.clear();
  out.reserve((length + 3) / 4 * 3);
  uint32_t bits = 0;
  int n = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c) || c == '=') continue;
    const int v = sextet(c);
    if (v < 0) {
      if (ignore_unknown) continue;
      return false;
    }
    // The first sextet lands at bit 18, the fourth at bit 0. "TWE=" gives 19, 22 and 4, so the
    // word is 0x4D6100 and the three sextets yield the bytes 4D 61.
    bits |= static_cast<uint32_t>(v) << (18 - 6 * n);
    if (++n == 4) {
      flushGroup(bits, 4, out);
      bits = 0;
      n = 0;
    }
  }
  // A lone sextet has 6 bits, too few for a byte. Bytes of earlier groups stay in `out` on
  // failure.
  if (n == 1) return false;
  if (n > 1) flushGroup(bits, n, out);
  return true;
}

std::string base64_encode(const uint8_t* bytes, size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const size_t n = std::min<size_t>(3, length - i);
    uint32_t bits = uint32_t{bytes[i]} << 16;
    if (n > 1) bits |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) bits |= bytes[i + 2];
    // n bytes need n + 1 characters: the single byte 4D becomes "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace KV
