// Which device a mounted file system lives on. The original platform's mount table names the
// device of every local mount in its mounted-from text. Linux's mount table gives a device number
// instead, and its source text is whatever the mounter wrote: only the number can be trusted. A
// block-device mount is named through its number (platform/iokit/block_device_name.h); a mount
// with an anonymous number (tmpfs, btrfs, FUSE) has no device, except a FUSE mount made by root,
// whose source text (fsname=/dev/NAME) is then the only link to its device.
#pragma once

#include <string>

#include "platform/iokit/sysfs_reader.h"
#include "platform/sys/mount_table.h"

namespace platform::sys {

inline constexpr const char* default_sysfs_root = iokit::system_sysfs_root;

// The kernel name of the device that `mount` lives on, by the rule above; empty when none.
std::string mounted_device_name(const mount_entry& mount, const std::string& sysfs_root = default_sysfs_root);

}  // namespace platform::sys
