// Byte counts on the command lines of the project's helper programs: "4096", "512K", "100M",
// "1G", "1T" (powers of 1024; the suffix in either case).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Stores the count in `out`; false for text that is not a decimal number with an optional
// suffix, or that overflows.
inline bool parse_byte_count(const char* text, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || text[0] == '-') return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++end; break;
    case 'M': case 'm': shift = 20; ++end; break;
    case 'G': case 'g': shift = 30; ++end; break;
    case 'T': case 't': shift = 40; ++end; break;
    default: return false;
  }
  if (*end != '\0' || (shift && v > (~0ull >> shift))) return false;
  out = v << shift;
  return true;
}
