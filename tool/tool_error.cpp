/*
 * Turns a formatted message into a shared error record in the caller's slot, repairing its
 * encoding on the way.
 */
#include "tool/tool_error.h"

#include <cstdarg>
#include <iterator>
#include <memory>
#include <string>

#include <utf8.h>

#include "foundation/format.h"

void set_error(KV::ErrorSlot slot, int64_t code, const char* format, ...) {
  if (slot == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string message = vformat_str(format, args);
  va_end(args);
  *slot = std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, valid_utf8(std::move(message)), code);
}

korvane::u8string valid_utf8(std::string text) {
  // Valid text skips the copy; otherwise the repair builds a second string, since a replacement
  // can be longer than the bytes it replaces.
  if (!utf8::is_valid(text.begin(), text.end())) {
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    text.swap(repaired);
  }
  return korvane::u8string(std::move(text));
}
