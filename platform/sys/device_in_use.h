// Whether a block device may be written, or something still lives on its bytes.
//
// An exclusive open (O_EXCL) makes the kernel refuse a device that it has mounted, or a whole
// disk one of whose partitions it has mounted, or that device mapper or md has claimed. Much else
// is no claim the kernel knows, and is seen only here:
// - the disk that the running system stands on (platform/iokit/system_disk.h), also its parts
//   that nothing has mounted right now;
// - a loop device backed by the device's node (a loop device claims nothing of what it reads);
// - a volume served by a FUSE server: the server's machine opens the device plainly, and only
//   the source text of a FUSE mount that root made names it.
// The holders that do claim (device mapper, md) are asked here too, so that a writer that first
// unmounts what it may unmount learns of them before it unmounts anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iokit/sysfs_reader.h"
#include "platform/iokit/system_disk.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/swap_areas.h"

namespace platform::sys {

// The block devices whose bytes overlap those of the block device with number `device`: the
// device itself, its whole disk when it is a partition, every partition of it when it is a whole
// disk. Another partition of the same disk does not overlap. A device that sysfs (under
// `sysfs_root`) does not know is only itself, without a path. With `ec`: set when a read of sysfs
// failed (platform/iokit/sysfs_reader.h), and then the list may lack some.
std::vector<block_device_id> overlapping_devices(uint64_t device, const std::string& sysfs_root = default_sysfs_root);
std::vector<block_device_id> overlapping_devices(uint64_t device, const iokit::SysfsReader& sysfs, std::error_code& ec);

// The entries of `table` that mount one of the overlapping devices of `device`, in table order.
std::vector<mount_entry> mounts_in_the_way(uint64_t device, const std::vector<mount_entry>& table,
                                           const std::string& sysfs_root = default_sysfs_root);

// The loop devices (kernel names, in sysfs's order) whose backing file is the node of one of
// `devices`: a node, wherever it lies, with the device's number. `ec` as for overlapping_devices.
std::vector<std::string> loop_devices_over(const std::vector<block_device_id>& devices, const iokit::SysfsReader& sysfs,
                                           const iokit::DeviceNumberLookup& device_number, std::error_code& ec);

// The devices built on one of `devices` (sysfs's holders: device mapper, md), as "dm-0". `ec` as
// for overlapping_devices.
std::vector<std::string> holders_of(const std::vector<block_device_id>& devices, const iokit::SysfsReader& sysfs,
                                    std::error_code& ec);

// What the machine is read from; tests give their own.
struct device_use_sources {
  std::string sysfs_root = default_sysfs_root;
  std::string mountinfo = default_mountinfo;
  std::string swaps = default_swaps;
  // The number of the block device at a path; empty: stat's st_rdev of a block device node.
  iokit::DeviceNumberLookup device_number;
};

// Which mounts a writer unmounts itself before it writes, and so do not keep it off: none, the
// volumes of the device itself, or every volume of the device, its disk and its partitions. Such
// a writer asks before it unmounts anything.
enum class unmounted_first { nothing, own_volumes, every_volume };

struct device_use {
  int error = 0;    // 0: the device may be written; EBUSY: it is in use; else what kept us from telling
  std::string why;  // for people, when it may not be written
  // The devices that overlap it (overlapping_devices), as the look read them; empty when the
  // look failed before it could tell.
  std::vector<block_device_id> overlapping;
};

// Whether the block device with number `device` may be written: not when it lies on the system
// disk, when a loop device is backed by it, its whole disk or one of its partitions, when a
// holder is built on one of them, or when one of them is mounted (apart from the mounts that
// the writer unmounts first). The errno of reading the mount table, the swap list or the kernel's
// device tree when one of them cannot be read, since then nobody can tell: a device is never
// taken for free because a look at it failed.
device_use device_in_use(uint64_t device, unmounted_first first = unmounted_first::nothing,
                         const device_use_sources& sources = {});

}  // namespace platform::sys
