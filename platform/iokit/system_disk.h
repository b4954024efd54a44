// The disk that holds the running system: the medium of the root file system, its whole disk,
// and, for a logical device (device mapper, md), every device it is built on and their whole
// disks, down to the physical ones. The media registry marks all of them restricted, so the tool
// never offers the system disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/iokit/sysfs_reader.h"
#include "platform/sys/mount_table.h"

namespace platform::iokit {

// The kernel name of the block device with number `device` (sysfs's dev/block/MAJOR:MINOR);
// nothing for a number without a block device (an anonymous one).
std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device);

// The medium `name`, then its whole disk, then what a logical device is built on, each once,
// the medium first.
std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name);

// The block device that holds a file system whose files have the device number `device` and
// whose mount is `mount`: that number itself when it is a block device's; for a file system
// without one (btrfs and others give their files an anonymous number), the device its mount
// names, as `block_device_number` finds it. Nothing when neither leads to a block device. Only
// for mounts that root made: anybody's source text would be believed.
std::optional<uint64_t> file_system_device(
    uint64_t device, const sys::mount_entry& mount,
    const std::function<std::optional<uint64_t>(const std::string& path)>& block_device_number);

// The kernel names of the system disk's media: device_and_ancestors of the device that holds
// "/". Empty when "/" is on no block device (tmpfs, overlay, a network file system).
std::vector<std::string> system_disk_names(const SysfsReader& sysfs, uint64_t root_device);
// The same for this machine.
std::vector<std::string> system_disk_names();

}  // namespace platform::iokit
