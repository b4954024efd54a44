/*
 * Writes each address as a line of hexadecimal text in the order given, with the load address
 * last, so an empty stack still gives one line.
 */
#include "media/extensions/exception_extensions.h"

#include <cstdio>

namespace KV {

std::vector<std::string> formatted_call_stack_return_addresses(const std::vector<uintptr_t>& returnAddresses,
                                                               std::optional<uint64_t> loadAddress) {
  std::vector<std::string> lines;
  char text[32];
  for (const uintptr_t address : returnAddresses) {
    // "0x", 16 digits and the terminator take 19 bytes of the 32.
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(address));
    lines.emplace_back(text);
  }
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(loadAddress.value_or(UINT64_MAX)));
  lines.emplace_back(text);
  return lines;
}

}  // namespace KV
