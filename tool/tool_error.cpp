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
  if (!utf8::is_valid(message.begin(), message.end())) {
    std::string repaired;
    utf8::replace_invalid(message.begin(), message.end(), std::back_inserter(repaired));
    message.swap(repaired);
  }
  *slot = std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, korvane::u8string(std::move(message)), code);
}
