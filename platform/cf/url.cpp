/*
 * Normalizes a path into a URL value and back into a string: "/a//" is stored as "/a", while "//"
 * stops at "/" because the last byte is never removed.
 */
#include "platform/cf/url.h"

#include <optional>
#include <utility>

namespace platform::cf {

URL* URL::create_with_file_system_path(const String* path, bool is_directory) {
  if (path == nullptr || path->length() == 0) return nullptr;
  std::optional<std::string> bytes = path->utf8_cstring();
  if (!bytes) return nullptr;
  while (bytes->size() > 1 && bytes->back() == '/') bytes->pop_back();
  return new URL(std::move(*bytes), is_directory);
}

String* URL::copy_file_system_path() const { return String::create_with_bytes(path_.data(), path_.size(), Encoding::utf8); }

}  // namespace platform::cf
