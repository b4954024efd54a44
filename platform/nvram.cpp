/*
 * Locates the variable folder and reads single properties from it as files. A Service exists only
 * once find has seen a directory at its root, and both calls clear ec first, so an empty result
 * with ec clear means absence and one with ec set means failure.
 */
#include "platform/nvram.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/bounded_file.h"

namespace platform::nvram {
namespace {

constexpr size_t kAttributePrefixSize = 4;

}  // namespace

std::optional<Service> Service::find(std::error_code& ec, std::string root) {
  ec.clear();
  struct stat status {};
  if (stat(root.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ec.assign(errno, std::system_category());
    return std::nullopt;
  }
  if (!S_ISDIR(status.st_mode)) return std::nullopt;
  return Service(std::move(root));
}

std::optional<std::string> Service::property(std::string_view name, std::error_code& ec) const {
  ec.clear();
  // A name is one component: the variable's file lies directly in the root.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    ec.assign(EINVAL, std::system_category());
    return std::nullopt;
  }
  const std::string path = root_ + "/" + std::string(name) + "-" + platform_variable_guid;
  std::string contents;
  // The limit counts the prefix too: a value of exactly 65536 bytes makes a file of 65540 and
  // still fits.
  if (!read_bounded_file(path, kAttributePrefixSize + max_property_size, contents)) {
    if (errno != ENOENT) ec.assign(errno, std::system_category());
    return std::nullopt;
  }
  // Exactly four bytes is a present variable with an empty value, not an error.
  if (contents.size() < kAttributePrefixSize) {
    ec.assign(EINVAL, std::system_category());
    return std::nullopt;
  }
  return contents.substr(kAttributePrefixSize);
}

}  // namespace platform::nvram
