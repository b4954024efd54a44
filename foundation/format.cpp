/*
 * All four functions format through vformat_str: the variadic forms only collect their arguments
 * into a va_list, and the u8 forms convert its result.
 */
#include "foundation/format.h"

#include <cstdio>
#include <cstdlib>

std::string vformat_str(const char* format, va_list args) {
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  std::string result;
  if (n > 0) result.assign(text, static_cast<size_t>(n));
  // An empty text (n is 0) still has an allocated buffer to free; after a failure (n is -1) the
  // pointer's value is unspecified.
  if (n >= 0) std::free(text);
  return result;
}

std::string format_str(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_str(format, args);
  va_end(args);
  return text;
}

korvane::u8string vformat_u8(const char* format, va_list args) {
  return korvane::u8string(vformat_str(format, args));
}

korvane::u8string format_u8(const char* format, ...) {
  va_list args;
  va_start(args, format);
  korvane::u8string text = vformat_u8(format, args);
  va_end(args);
  return text;
}
