/*
 * Follows an open block device from its device number to its sysfs name and state, then, for a
 * partition, to the state of the disk that holds it. The placement is written only after all
 * lookups succeed, so an error leaves the caller's values untouched.
 */
#include "platform/disk_placement.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/device_names.h"
#include "platform/iokit/block_device_name.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/system_disk.h"

namespace platform {

int disk_placement(int fd, DiskPlacement& placement, const std::string& sysfs_root) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode)) return ENOTBLK;
  const iokit::SysfsReader sysfs(sysfs_root);
  const std::optional<std::string> name = iokit::block_device_name(sysfs, st.st_rdev);
  if (!name) return ENODEV;
  const std::optional<iokit::BlockDeviceState> device = iokit::read_block_device(sysfs, *name);
  if (!device) return ENODEV;
  const std::optional<iokit::BlockDeviceState> disk =
      device->partition ? iokit::read_block_device(sysfs, device->disk) : device;
  // A partition with no known start is refused, since a start of 0 would place it at the disk's
  // first byte.
  if (!disk || (device->partition && !device->start)) return ENODEV;
  placement.disk = device_path(disk->name);
  placement.start = device->partition ? *device->start : 0;
  placement.diskBytes = disk->size;
  return 0;
}

}  // namespace platform
