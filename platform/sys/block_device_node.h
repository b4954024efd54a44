// The one node of a block device. A device has many names: a link in /dev/disk/by-id, a node
// that someone made elsewhere with its number, its bare kernel name. Whatever names it, the
// device is its number, and its node is "/dev/" + the kernel name that sysfs gives that number:
// the name that the mount table, the disk list and every later step know it by.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys/mounted_device.h"

namespace platform::sys {

// Resolves `given` (a path, links followed, or a kernel name) to the canonical node of the block
// device it names. 0 with `path` ("/dev/sdb2") and `number`; otherwise an errno: EINVAL for
// something that is no block device (a regular file, a folder), ENODEV when sysfs (under
// `sysfs_root`) knows no block device with its number or /dev has no node of it under its name,
// the errno of stat when `given` cannot be looked at (ENOENT).
int canonical_block_device(const std::string& given, std::string& path, uint64_t& number,
                           const std::string& sysfs_root = default_sysfs_root);

}  // namespace platform::sys
