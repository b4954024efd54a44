/*
 * Reads the start of the first listed mapping and collects the calling thread's return addresses.
 * The mapping start is parsed strictly from a maps file, and process_load_address keeps the first
 * answer for the life of the process.
 */
#include "platform/process_image.h"

#include <execinfo.h>

#include <charconv>
#include <fstream>
#include <string>

namespace platform {

std::optional<uint64_t> lowest_mapping_start(const char* maps_path) {
  std::ifstream maps(maps_path);
  std::string line;
  if (!maps || !std::getline(maps, line)) return std::nullopt;
  const size_t dash = line.find('-');
  if (dash == 0 || dash == std::string::npos) return std::nullopt;
  uint64_t start = 0;
  // All the text before the dash must be hexadecimal and fit 64 bits: "5000-7000 r--p" gives
  // 0x5000, while "50x0-7000" gives nothing.
  const auto [end, error] = std::from_chars(line.data(), line.data() + dash, start, 16);
  if (error != std::errc() || end != line.data() + dash) return std::nullopt;
  return start;
}

std::optional<uint64_t> process_load_address() {
  // A failed first read is kept as well, so later calls do not try again.
  static const std::optional<uint64_t> address = lowest_mapping_start();
  return address;
}

std::vector<uintptr_t> call_stack_return_addresses(size_t limit) {
  // One more frame than asked for: this function's own, which the caller does not want.
  std::vector<void*> frames(limit + 1);
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<uintptr_t> addresses;
  // Index 0 is this function's own frame; a limit of 0 therefore gives an empty list.
  for (int i = 1; i < count; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[static_cast<size_t>(i)]));
  return addresses;
}

}  // namespace platform
