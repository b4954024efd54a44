// Small helpers shared by the tests of items and their operations.
#pragma once

#include <string>

#include <boost/any.hpp>

#include "foundation/error.h"
#include "fs/item.h"

namespace KV::FS::test_support {

// An item of path, not made canonical (as the tool makes them).
inline Item item_of(const std::string& path) { return make_item(detail::path_type(path), false); }

// The path sub-error that item errors carry under "kv.error.suberr".
inline const Error& sub_error(const Error& error) {
  return boost::any_cast<const Error&>(error.user_info.at(error_key_suberr));
}
inline std::string sub_error_path(const Error& error) { return sub_error(error).message.str(); }

// A path that an error carries in its user information under `key`.
inline std::string user_info_path(const Error& error, const std::string& key) {
  return boost::any_cast<const detail::path_type&>(error.user_info.at(key)).string().str();
}

// The option word the tool copies with.
inline constexpr uint32_t tool_copy_options = 0x3F;

}  // namespace KV::FS::test_support
