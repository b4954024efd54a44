// The one reading of the kernel's block devices (sysfs): whether a device holds a medium, whether
// it is a partition and of which disk, its size, number and place on the disk, and whether it is
// still the device seen earlier under its name. The registry, the device tracker, unmount, eject,
// claims, the diskutil stand-in and the tool's prepared-drive check all read devices through here,
// so that they agree on what a partition is and on every number.
//
// Each read tells "not there" from "could not read" (sysfs_reader.h): the overloads that take an
// error_code set it when a read failed for another reason than the device's absence (and never
// clear it), and the answer then says nothing about the device. A value that is there but is no number (a size of
// "-1") makes no medium; that is what the device says, not a failed read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

struct BlockDeviceState {
  std::string name;
  bool partition = false;
  std::string disk;                 // the whole disk: a partition's disk, a disk's own name
  uint64_t size = 0;                // bytes; 0 for a disk without a medium (a detached loop device)
  std::optional<uint64_t> diskseq;  // the disk's medium sequence number, where the kernel keeps one
  std::optional<uint32_t> number;   // a partition's number in its table (from 1)
  std::optional<uint64_t> start;    // a partition's first byte on its disk
  std::optional<uint64_t> device;   // its device number ("dev"), comparable with st_rdev
  NodeIdentity node;                // the device's own folder
};

// The sysfs folder of block device `name`, relative to the reader's root: where the block class's
// link of that name leads, when `name` is a kernel name and the folder is the device's own (the
// kernel names a device's folder as its link). Nothing when there is no such device, or it is
// hidden (the per-path nodes of a multipath NVMe disk). Every reader of a device by its name, a
// number or a disk's list of partitions finds it here, so that they all take the same devices.
std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name);
std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name, std::error_code& ec);

// The partition rule: a device folder is a partition's when it holds something named "partition"
// (the kernel gives every partition, and nothing else, that file). Its number may still be
// unreadable (partition_number).
bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder);
bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec);
// The partition's number in its table; nothing when the folder's "partition" file does not hold
// a number from 1 that fits 32 bits.
std::optional<uint32_t> partition_number(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec);
// The device number ("dev", MAJOR:MINOR) of the device in `folder`, comparable with st_rdev;
// nothing when it is missing or no such pair.
std::optional<uint64_t> device_number_at(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec);
// The device's size in bytes, 0 for a device without a medium; nothing when it is missing, no
// number or does not fit the registry's signed 64-bit "Size".
std::optional<uint64_t> device_size_in_bytes(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec);

// Calls `visit` with the name of each partition in the folder of a disk (as block_device_folder
// gives it), in directory order, until it answers false; false when the folder cannot be read (ec
// tells why, unless it is gone). A partition is a folder in the disk's that block_device_folder
// finds under its name: one that is hidden, or that the block class does not lead to, is none.
bool for_each_partition_name(const SysfsReader& sysfs, const std::string& disk_folder,
                             const std::function<bool(const std::string& name)>& visit, std::error_code& ec);

// The state of block device `name`; nothing when block_device_folder finds none or its size is
// no number.
std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name);
std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name,
                                                  std::error_code& ec);

// The machine's block devices as one look at the block class found them.
struct BlockDeviceListing {
  // Whether the block class itself could be listed: when not, nothing below is known.
  bool listed = false;
  // Every device read, each disk followed by its partitions, in kernel-name order.
  std::vector<BlockDeviceState> devices;
  // Devices listed whose state, or whose disk's, could not be read: what they are now is unknown.
  std::vector<std::string> unreadable;
  // Why the listing, or the first device of `unreadable`, could not be read.
  std::error_code error;

  bool complete() const { return listed && unreadable.empty(); }
};
BlockDeviceListing read_block_devices(const SysfsReader& sysfs);

// The partitions of disk `disk`, in kernel-name order; empty for a partition or a missing disk.
std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk);
std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk, std::error_code& ec);

// The whole disk of medium `name` (a partition's disk, a disk itself) followed by its
// partitions, in kernel-name order: what an unmount or an eject of the whole disk covers. Empty
// when there is no such device.
std::vector<BlockDeviceState> read_disk_and_partitions(const SysfsReader& sysfs, const std::string& name,
                                                       std::error_code& ec);

}  // namespace platform::iokit
