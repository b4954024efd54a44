// What the kernel's device list (sysfs) says about a block device right now: whether it holds a
// medium, which disk a partition belongs to, and whether it is still the device seen earlier
// under its name. The device tracker, eject and claims read devices through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

struct BlockDeviceState {
  std::string name;
  bool partition = false;
  std::string disk;                 // the whole disk: a partition's disk, a disk's own name
  uint64_t size = 0;                // bytes; 0 for a disk without a medium (a detached loop device)
  std::optional<uint64_t> diskseq;  // the disk's medium sequence number, where the kernel keeps one
  std::optional<uint32_t> number;   // a partition's number in its table
  std::optional<uint64_t> device;   // its device number ("dev"), comparable with st_rdev
  NodeIdentity node;                // the device's own folder
};

// The sysfs folder of block device `name`, relative to the reader's root; nothing when there is
// no such device, or it is hidden (the per-path nodes of a multipath NVMe disk).
std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name);

// Whether the device folder is a partition's: the kernel gives every partition, and nothing else,
// a "partition" file. Its number may still be unreadable (partition_number).
bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder);
// The partition's number in its table; nothing when the folder's "partition" file does not hold
// one that fits.
std::optional<uint32_t> partition_number(const SysfsReader& sysfs, const std::string& folder);
// The device's size in bytes, 0 for a device without a medium; nothing when it is unreadable or
// does not fit the registry's signed 64-bit "Size".
std::optional<uint64_t> device_size_in_bytes(const SysfsReader& sysfs, const std::string& folder);

// The state of block device `name`; nothing when block_device_folder finds none or its size
// cannot be read.
std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name);

// Every block device listed, each disk followed by its partitions, in kernel-name order.
std::vector<BlockDeviceState> read_block_devices(const SysfsReader& sysfs);

// The partitions of disk `disk`, in kernel-name order; empty for a partition or a missing disk.
std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk);

}  // namespace platform::iokit
