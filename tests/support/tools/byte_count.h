// Byte counts on the command line of the fixture tools: "4096", "512K", "100M", "1G", "1T".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qmtest {

// The count, or nullopt for text that is not a number with an optional K, M, G or T (powers of
// 1024) or that overflows.
inline std::optional<uint64_t> parse_byte_count(const std::string& text) {
  size_t used = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &used, 10);
  } catch (...) {
    return std::nullopt;
  }
  if (text.empty() || text[0] == '-') return std::nullopt;
  std::string suffix = text.substr(used);
  int shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : suffix == "T" ? 40 : -1;
  if (shift < 0 || (shift && value > (UINT64_MAX >> shift))) return std::nullopt;
  return static_cast<uint64_t>(value) << shift;
}

}  // namespace qmtest
