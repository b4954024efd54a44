#include "platform/sys/device_in_use.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"

namespace platform::sys {

std::vector<block_device_id> overlapping_devices(uint64_t device, const std::string& sysfs_root) {
  const iokit::SysfsReader sysfs(sysfs_root);
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const std::optional<std::string> name = sysfs.link_name("dev/block/" + number);
  if (!name || !is_device_name(*name)) return {{"", device}};
  std::vector<block_device_id> devices = {{device_path(*name), device}};
  const std::optional<iokit::BlockDeviceState> state = iokit::read_block_device(sysfs, *name);
  if (!state) return devices;
  if (state->partition) {
    const std::optional<iokit::BlockDeviceState> disk = iokit::read_block_device(sysfs, state->disk);
    if (disk && disk->device) devices.push_back({device_path(disk->name), *disk->device});
    return devices;
  }
  for (const iokit::BlockDeviceState& partition : iokit::read_partitions(sysfs, *name)) {
    if (partition.device) devices.push_back({device_path(partition.name), *partition.device});
  }
  return devices;
}

std::vector<mount_entry> mounts_in_the_way(uint64_t device, const std::vector<mount_entry>& table,
                                           const std::string& sysfs_root) {
  return mounts_of_devices(overlapping_devices(device, sysfs_root), table);
}

int check_not_in_use(uint64_t device, const std::string& sysfs_root, const char* mountinfo) {
  std::error_code ec;
  const std::vector<mount_entry> table = read_mount_table(ec, mountinfo);
  if (ec) return ec.value() != 0 ? ec.value() : EIO;
  return mounts_in_the_way(device, table, sysfs_root).empty() ? 0 : EBUSY;
}

}  // namespace platform::sys
