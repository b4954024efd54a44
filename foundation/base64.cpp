#include "foundation/base64.h"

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

bool base64_decode(const char* text, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve((length + 3) / 4 * 3);
  uint32_t bits = 0;
  int n = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c) || c == '=') continue;
    const int v = sextet(c);
    if (v < 0) return false;
    bits |= static_cast<uint32_t>(v) << (18 - 6 * n);
    if (++n == 4) {
      flushGroup(bits, 4, out);
      bits = 0;
      n = 0;
    }
  }
  if (n == 1) return false;
  if (n > 1) flushGroup(bits, n, out);
  return true;
}

}  // namespace KV
