/*
 * Turns a path given as bytes into a file item, answering an empty item when the conversion
 * throws.
 */
#include "media/extensions/item_at_path.h"

#include <stdexcept>

#include <utf8.h>

namespace KV {

FS::Item item_at_path(const std::string& path) {
  try {
    return FS::make_item(FS::detail::path_type::from_file_system(path), false);
  } catch (const utf8::exception&) {
    return FS::Item();
  } catch (const std::invalid_argument&) {
    return FS::Item();
  }
}

}  // namespace KV
