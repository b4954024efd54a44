// The disk that holds the running system: the media that its own mounts (the root file system,
// /boot, /boot/efi, /usr, /var, /home) and its active swap areas live on, their whole disks, and,
// for a logical device (device mapper, md), every device it is built on and their whole disks,
// down to the physical ones. The media registry marks all of them restricted, so the tool never
// offers the system disk, and no writer takes a device that lies on it.
//
// The overloads that take an error_code set it when a read of sysfs failed (SysfsReader): then
// the answer is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/iokit/sysfs_reader.h"
#include "platform/sys/mount_table.h"

namespace platform::iokit {

// The places of the system's own files: whatever is mounted on one of them belongs to the system.
inline constexpr const char* system_mount_points[] = {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"};

// The number of the block device at a path (stat's st_rdev); nothing for anything else.
using DeviceNumberLookup = std::function<std::optional<uint64_t>(const std::string& path)>;

// One thing the running system stands on, and the block device that holds it.
struct SystemVolume {
  std::string place;    // the mount point, or the path of the swap area
  uint64_t device = 0;  // the block device's number
};

// The medium `name`, then its whole disk, then what a logical device is built on, each once,
// the medium first.
std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name);
std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name, std::error_code& ec);

// The block device that holds a file system whose files have the device number `device` and
// whose mount is `mount`: that number itself when it is a block device's; for a file system
// without one (btrfs and others give their files an anonymous number), the device its mount
// names, as `block_device_number` finds it. Nothing when neither leads to a block device. Only
// for mounts that root made: anybody's source text would be believed.
std::optional<uint64_t> file_system_device(uint64_t device, const sys::mount_entry& mount,
                                           const DeviceNumberLookup& block_device_number);

// The block device that what is at `path` lives on: the device itself for a block device node
// (as `block_device_number` finds it; empty: stat), otherwise the device of the file system that
// holds the file (file_system_device; a FUSE mount counts only when root made it). Nothing when
// neither leads to one, or `path` is not there.
std::optional<uint64_t> device_holding(const std::string& path, const DeviceNumberLookup& block_device_number = {},
                                       const char* mountinfo = sys::default_mountinfo);

// The system's volumes in the mount table `table`: each mount on one of the system mount points
// that lives on a block device ("/" first), then `swap_areas`, each already resolved to its device.
std::vector<SystemVolume> system_volumes(const std::vector<sys::mount_entry>& table,
                                         const DeviceNumberLookup& block_device_number,
                                         const std::vector<SystemVolume>& swap_areas);

// The kernel names of the system disk's media: device_and_ancestors of each of `volumes`, each
// name once, in that order. Empty when none lives on a block device (a system on tmpfs, an
// overlay or a network file system).
std::vector<std::string> system_disk_names(const SysfsReader& sysfs, const std::vector<SystemVolume>& volumes);

// The active swap areas that `swaps` (a file in the format of /proc/swaps) lists, each with the
// block device it lives on (device_holding); an area on no block device is left out. Empty with
// ec set when the list cannot be read.
std::vector<SystemVolume> swap_volumes(std::error_code& ec, const char* swaps, const char* mountinfo,
                                       const DeviceNumberLookup& block_device_number = {});

// This machine's system volumes (this process's mount table, /proc/swaps). Empty, with ec set,
// when either cannot be read: then nobody can tell which disk is the system's.
std::vector<SystemVolume> system_volumes(std::error_code& ec);
// Their names; empty when they cannot be told.
std::vector<std::string> system_disk_names();

// The system volume that medium `name` lies on: one of the system disk's media is `name` itself
// or one of its ancestors. Nothing for a medium apart from the system disk.
std::optional<SystemVolume> system_volume_under(const SysfsReader& sysfs, const std::string& name,
                                                const std::vector<SystemVolume>& volumes);
std::optional<SystemVolume> system_volume_under(const SysfsReader& sysfs, const std::string& name,
                                                const std::vector<SystemVolume>& volumes, std::error_code& ec);

}  // namespace platform::iokit
