// Whether a block device may be written, or a mounted file system still lives on its bytes.
//
// An exclusive open (O_EXCL) makes the kernel refuse a device that it has mounted, or a whole
// disk one of whose partitions it has mounted. A volume served by a FUSE server is no claim the
// kernel knows: the server's machine opens the device plainly. Only the mount table shows it,
// through the source text of a FUSE mount that root made. So a writer opens the device
// exclusively and also asks here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"

namespace platform::sys {

// The block devices whose bytes overlap those of the block device with number `device`: the
// device itself, its whole disk when it is a partition, every partition of it when it is a whole
// disk. Another partition of the same disk does not overlap. A device that sysfs (under
// `sysfs_root`) does not know is only itself, without a path.
std::vector<block_device_id> overlapping_devices(uint64_t device, const std::string& sysfs_root = default_sysfs_root);

// The entries of `table` that mount one of the overlapping devices of `device`, in table order.
std::vector<mount_entry> mounts_in_the_way(uint64_t device, const std::vector<mount_entry>& table,
                                           const std::string& sysfs_root = default_sysfs_root);

// 0 when the block device with number `device` may be written: nothing of it is mounted. EBUSY
// when something is; the errno of reading the mount table when it cannot be read, since then
// nobody can tell.
int check_not_in_use(uint64_t device, const std::string& sysfs_root = default_sysfs_root,
                     const char* mountinfo = default_mountinfo);

}  // namespace platform::sys
