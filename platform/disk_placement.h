// Where a device lies on its whole disk. The original platform asks a partition's media object
// for its offset on the disk and the disk's object for its size; Linux keeps both in sysfs (a
// partition's "start" in 512-byte sectors, every device's "size").
#pragma once

#include <cstdint>
#include <string>

#include "platform/iokit/sysfs_reader.h"

namespace platform {

struct DiskPlacement {
  std::string disk;        // the whole disk's node ("/dev/sdb"); the device's own for a whole disk
  uint64_t start = 0;      // the device's first byte on the disk
  uint64_t diskBytes = 0;  // the whole disk's size
};

// The placement of the block device open as `fd`. 0, or an errno: ENOTBLK for anything but a
// block device, ENODEV when sysfs (under `sysfs_root`) knows no such device or its disk.
int disk_placement(int fd, DiskPlacement& placement, const std::string& sysfs_root = iokit::system_sysfs_root);

}  // namespace platform
