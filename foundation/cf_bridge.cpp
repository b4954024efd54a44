/*
 * Copies platform strings and errors into the program's own types. The string conversions differ
 * mainly in how they report text that cannot be converted: a null pointer, an empty string or an
 * exception.
 */
#include "foundation/cf_bridge.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "platform/cf/error.h"

namespace KV {

using platform::cf::Encoding;
using platform::cf::String;

// The result comes from malloc, so the caller must release it with free. Null stands for a null
// string, a failed allocation or a failed conversion.
char* cfstring_copy_cstring(const String* string, Encoding encoding) {
  if (string == nullptr) return nullptr;
  // Room for the text with its terminator; 1 when the maximum is not known.
  long maximum = String::maximum_size_for_encoding(static_cast<long>(string->length()), encoding);
  size_t size = maximum < 0 ? 1 : static_cast<size_t>(maximum) + 1;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  if (!string->get_cstring(buffer, size, encoding)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

std::string cfstring_to_string(const String* string) { return string->utf8_cstring().value_or(std::string()); }

korvane::u8string cfstring_to_u8string(const String* string) {
  std::optional<std::string> text = string->utf8_cstring();
  return text ? korvane::u8string(*text) : korvane::u8string();
}

// A null string still gives an empty result; only a failed conversion throws, so callers can tell
// it from empty text.
korvane::u8string cfstring_to_u8string_strict(const String* string) {
  if (string == nullptr) return korvane::u8string();
  std::optional<std::string> text = string->utf8_cstring();
  if (!text) throw std::runtime_error("CFStringGetCString failed");
  return korvane::u8string(*text);
}

// A null error leaves code 0 with domain and message as default-constructed. Text that cannot be
// converted becomes empty.
Error::Error(const platform::cf::Error* error) : code(0) {
  if (error == nullptr) return;
  domain = cfstring_to_string(error->domain());
  code = error->code();
  platform::cf::Ref<String> description(error->copy_description());
  if (description) message = cfstring_to_u8string(description.get());
}

}  // namespace KV
