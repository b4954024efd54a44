#include "foundation/cf_bridge.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/cf/error.h"

namespace KV {
namespace {

using platform::cf::Encoding;
using platform::cf::String;

// Room for the text of `string` in `encoding` with its terminator; 1 when the maximum is not known.
size_t cstring_capacity(const String* string, Encoding encoding) {
  long maximum = String::maximum_size_for_encoding(static_cast<long>(string->length()), encoding);
  return maximum < 0 ? 1 : static_cast<size_t>(maximum) + 1;
}

// The UTF-8 bytes, lent by the string or converted into `copy`; null when conversion fails.
const char* utf8_text(const String* string, std::unique_ptr<char, decltype(&std::free)>& copy) {
  if (const char* direct = string->cstring_pointer(Encoding::utf8)) return direct;
  copy.reset(cfstring_copy_cstring(string, Encoding::utf8));
  return copy.get();
}

}  // namespace

char* cfstring_copy_cstring(const String* string, Encoding encoding) {
  if (string == nullptr) return nullptr;
  size_t size = cstring_capacity(string, encoding);
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  if (!string->get_cstring(buffer, size, encoding)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

std::string cfstring_to_string(const String* string) {
  std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
  const char* text = utf8_text(string, copy);
  return text != nullptr ? std::string(text) : std::string();
}

korvane::u8string cfstring_to_u8string(const String* string) {
  std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
  const char* text = utf8_text(string, copy);
  return text != nullptr ? korvane::u8string(text) : korvane::u8string();
}

korvane::u8string cfstring_to_u8string_strict(const String* string) {
  if (string == nullptr) return korvane::u8string();
  if (const char* direct = string->cstring_pointer(Encoding::utf8)) return korvane::u8string(direct);
  std::vector<char> buffer(cstring_capacity(string, Encoding::utf8), '\0');
  if (!string->get_cstring(buffer.data(), buffer.size(), Encoding::utf8))
    throw std::runtime_error("CFStringGetCString failed");
  return korvane::u8string(buffer.data());
}

Error::Error(const platform::cf::Error* error) : code(0) {
  user_info.max_load_factor(1.0f);
  if (error == nullptr) return;
  domain = cfstring_to_string(error->domain());
  code = error->code();
  platform::cf::Ref<String> description(error->copy_description());
  if (description) message = cfstring_to_u8string(description.get());
}

}  // namespace KV
