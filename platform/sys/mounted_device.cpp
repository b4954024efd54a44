#include "platform/sys/mounted_device.h"

#include "platform/device_names.h"
#include "platform/iokit/block_device_name.h"
#include "platform/sys/device_mounts.h"

namespace platform::sys {

std::string mounted_device_name(const mount_entry& mount, const std::string& sysfs_root) {
  if (auto name = iokit::block_device_name(iokit::SysfsReader(sysfs_root), mount.device)) return *name;
  // Anyone may mount a FUSE file system and name any source; the kernel records who did.
  if (fuse_mounted_by_root(mount)) return device_name_of_path(mount.source);
  return {};
}

}  // namespace platform::sys
