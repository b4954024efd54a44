/*
 * Goes from any name to the device's number, from the number to the name sysfs gives it, and from
 * there to the node. Both outputs are written only after the last check, so a failure leaves them
 * untouched.
 */
#include "platform/sys/block_device_node.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/device_names.h"
#include "platform/iokit/block_device_name.h"

namespace platform::sys {

int canonical_block_device(const std::string& given, std::string& path, uint64_t& number,
                           const std::string& sysfs_root) {
  if (given.empty()) return ENOENT;
  struct stat st;
  if (stat((is_device_name(given) ? device_path(given) : given).c_str(), &st) != 0) return errno;
  // Checked before st_rdev is used, which identifies a device only for device nodes.
  if (!S_ISBLK(st.st_mode)) return EINVAL;
  const std::optional<std::string> name = iokit::block_device_name(iokit::SysfsReader(sysfs_root), st.st_rdev);
  if (!name) return ENODEV;
  // The node under the device's name must be that device, not another under a reused name.
  const std::string node = device_path(*name);
  struct stat own;
  if (stat(node.c_str(), &own) != 0 || !S_ISBLK(own.st_mode) || own.st_rdev != st.st_rdev) return ENODEV;
  path = node;
  number = st.st_rdev;
  return 0;
}

}  // namespace platform::sys
