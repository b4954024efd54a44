#include "platform/sys/mounted_device.h"

#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string_view>

#include "platform/device_names.h"
#include "platform/sys/device_mounts.h"

namespace platform::sys {
std::string block_device_name(uint64_t device, const std::string& sysfs_root) {
  // Major 0 is the kernel's anonymous devices: no block device has it.
  if (major(device) == 0) return {};
  std::string link = sysfs_root + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[PATH_MAX];
  ssize_t length = readlink(link.c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return {};
  std::string_view path(target, static_cast<size_t>(length));
  std::string name(path.substr(path.rfind('/') + 1));
  return is_device_name(name) ? name : std::string();
}

std::string mounted_device_name(const mount_entry& mount, const std::string& sysfs_root) {
  std::string name = block_device_name(mount.device, sysfs_root);
  if (!name.empty()) return name;
  // Anyone may mount a FUSE file system and name any source; the kernel records who did.
  if (fuse_mounted_by_root(mount)) return device_name_of_path(mount.source);
  return {};
}

}  // namespace platform::sys
