/*
 * Builds the record from one lstat; out is reset only after that succeeds, so a failure leaves its
 * old contents.
 */
#include "platform/sys/catalog_information.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform::sys {
namespace {

// st_blocks counts 512-byte units whatever the file system's block size.
constexpr uint64_t kStatBlockUnit = 512;

}  // namespace

bool read_catalog_information(const char* path, catalog_information& out, std::error_code& ec) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  ec.clear();
  out = catalog_information{};
  out.folder = S_ISDIR(status.st_mode);
  if (out.folder) return true;
  out.forks.data_logical = static_cast<uint64_t>(status.st_size);
  // A sparse file 1 MiB long with 8 blocks allocated gives 8 * 512 = 4096 here.
  out.forks.data_physical = static_cast<uint64_t>(status.st_blocks) * kStatBlockUnit;
  return true;
}

}  // namespace platform::sys
