#include "platform/cf/url.h"

#include <vector>

namespace platform::cf {

URL* URL::create_with_file_system_path(const String* path, bool is_directory) {
  if (path == nullptr || path->length() == 0) return nullptr;
  std::string bytes;
  if (const char* direct = path->cstring_pointer(Encoding::utf8)) {
    bytes = direct;
  } else {
    long most = String::maximum_size_for_encoding(static_cast<long>(path->length()), Encoding::utf8);
    if (most < 0) return nullptr;
    std::vector<char> buffer(static_cast<size_t>(most) + 1);
    if (!path->get_cstring(buffer.data(), buffer.size(), Encoding::utf8)) return nullptr;
    bytes = buffer.data();
  }
  while (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
  return new URL(std::move(bytes), is_directory);
}

String* URL::copy_file_system_path() const { return String::create_with_bytes(path_.data(), path_.size(), Encoding::utf8); }

}  // namespace platform::cf
