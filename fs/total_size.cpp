/*
 * Adds an item's own size to the sizes of its extended attribute values. Only a failing lstat
 * empties the result; trouble with one attribute merely leaves that one out.
 */
#include "fs/total_size.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>

#include "fs/property_errors.h"
#include "platform/sys/extended_attributes.h"

namespace KV::FS::detail {
namespace {

uint64_t attribute_bytes(const char* path) {
  uint64_t total = 0;
  for (const std::string& bytes : platform::sys::attribute_names(path)) {
    ssize_t size = platform::sys::attribute_value_size(path, bytes.c_str());
    if (size < 0) continue;
    try {
      korvane::u8string checked(bytes);  // a name that is not UTF-8 is reported and not counted
      total += static_cast<uint64_t>(size);
    } catch (const std::exception& e) {
      print_exception(e, 113);
    } catch (...) {
      print_unknown_exception(113);
    }
  }
  return total;
}

}  // namespace

boost::any total_size_of(const korvane::filesystem::v1::path& path, ErrorSlot slot) {
  struct stat status {};
  // lstat does not follow a symbolic link, so status describes the link itself.
  if (lstat(path.c_str(), &status) != 0) {
    if (slot != nullptr) *slot = access_error(errno);
    return {};
  }
  // boost::any_cast needs the exact stored type, so this sum must stay a uint64_t.
  return static_cast<uint64_t>(status.st_size) + attribute_bytes(path.c_str());
}

}  // namespace KV::FS::detail
