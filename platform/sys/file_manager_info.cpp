/*
 * Moves the 32-byte information between memory and its extended attribute. The overloads that take
 * a path build a holder and pass it on, so the work is done in the holder versions. A read looks
 * first for a value still waiting for the volume's server and falls back on the attribute; a write
 * goes through write_platform_attribute. The flag functions touch only the array in memory, so a
 * change needs a read before and a write after.
 */
#include "platform/sys/file_manager_info.h"

#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/sys/extended_attributes.h"
#include "platform/volumes/deferred_finder_info.h"

namespace platform::sys {
namespace {

constexpr const char* kAttributeName = "com.apple.FinderInfo";

// Neither an absent attribute nor a file system without such attributes counts as a failure; the
// reader reports both as "none".
bool means_no_attribute(int err) { return err == ENODATA || err == ENOTSUP; }

}  // namespace

std::string file_manager_info_attribute(const char* path) {
  return platform_attribute_namespace(path) + kAttributeName;
}

// The holder keeps the pointer, not a copy of the text, so the string must outlive it.
file_manager_info_holder::file_manager_info_holder(const char* path_)
    : path(path_), file_system(attribute_file_system_of({-1, path_})) {}

bool read_file_manager_info(const char* path, file_manager_info& out, std::error_code& ec, size_t* stored_size) {
  return read_file_manager_info(file_manager_info_holder(path), out, ec, stored_size);
}

bool read_file_manager_info(const file_manager_info_holder& holder, file_manager_info& out, std::error_code& ec,
                            size_t* stored_size) {
  const char* path = holder.path;
  // Information that the volume's server could not take is read back from where it waits.
  if (std::optional<served_item> served = served_hfs_plus_item(holder.file_system, {-1, path});
      served && served->item_id != 0) {
    // When nothing waits under this id, control falls through to the attribute itself.
    if (auto kept = platform::volumes::find_deferred_finder_info(served->mount_point, served->item_id)) {
      std::copy(kept->begin(), kept->end(), out.begin());
      if (stored_size != nullptr) *stored_size = out.size();
      ec.clear();
      return true;
    }
  }
  std::string name = holder.file_system.platform_namespace + kAttributeName;
  std::vector<uint8_t> value(out.size());
  // The buffer has exactly 32 bytes, so a longer value fails with ERANGE instead of being cut.
  ssize_t n = lgetxattr(path, name.c_str(), value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    // Longer than it should be: read all of it (the kernel caps attributes) and keep the start.
    ssize_t size = lgetxattr(path, name.c_str(), nullptr, 0);
    // If the size query fails, n stays negative and the errno of that query decides the result: an
    // attribute removed in between gives ENODATA and reads as none.
    if (size > 0) {
      value.resize(std::min<size_t>(static_cast<size_t>(size), XATTR_SIZE_MAX));
      n = lgetxattr(path, name.c_str(), value.data(), value.size());
    }
  }
  if (n < 0) {
    int err = errno;
    if (means_no_attribute(err)) {
      ec.clear();
    } else {
      ec.assign(err, std::system_category());
    }
    // On either kind of false, out and stored_size keep what they held before.
    return false;
  }
  // Zeroing first keeps the caller's old bytes out of a short value. A 10-byte value fills bytes 0
  // to 9 and reports 10; a 40-byte value fills all 32 and reports 40.
  out.fill(0);
  std::copy_n(value.begin(), std::min(static_cast<size_t>(n), out.size()), out.begin());
  if (stored_size != nullptr) *stored_size = static_cast<size_t>(n);
  ec.clear();
  return true;
}

bool write_file_manager_info(const char* path, const file_manager_info& info, std::error_code& ec) {
  return write_file_manager_info(file_manager_info_holder(path), info, ec);
}

bool write_file_manager_info(const file_manager_info_holder& holder, const file_manager_info& info,
                             std::error_code& ec) {
  return write_platform_attribute(holder.file_system, {-1, holder.path}, kAttributeName, info.data(), info.size(), ec);
}

// Combined byte by byte, so the host's byte order does not matter: 0x40 at byte 8 and 0x00 at byte
// 9 give 0x4000.
uint16_t file_manager_flags(const file_manager_info& info) {
  return static_cast<uint16_t>((info[8] << 8) | info[9]);
}

void set_file_manager_flags(file_manager_info& info, uint16_t flags) {
  info[8] = static_cast<uint8_t>(flags >> 8);
  info[9] = static_cast<uint8_t>(flags & 0xFF);
}

}  // namespace platform::sys
