// The device registry: entries for the machine's whole disks and partitions, built on demand
// from the kernel's device tree (sysfs) and from what libblkid finds on each medium.
//
// A medium's properties: "BSD Name", "Size" (bytes), "Preferred Block Size", "Whole", "Leaf",
// "Removable", "Ejectable", "Writable", "Content", "Content Hint", "UUID" (when there is one),
// and "RAID" (true) for a logical device built from other block devices (md, dm).
// A whole disk's parent is its block storage driver ("Statistics"), whose parent is the storage
// device: "Protocol Characteristics" ("Physical Interconnect", "Physical Interconnect Location",
// "Virtual Interface Location Path" for a disk image), "Device Characteristics" ("Vendor Name",
// "Product Name", "Serial Number", "Medium Type"; only what the device really reports),
// "SMART Capable" for an ATA drive with the SMART feature set, "Card Characteristics" for a
// memory card. Above it come the devices of its sysfs ancestry; a USB device carries "USB Vendor
// Name", "USB Product Name" and "USB Serial Number".
//
// Left out: optical media kinds, the statistics of partitions, and every device without a block
// node. Devices of size 0 (empty drives, unused loop and zram devices) and hidden ones (the
// per-path nodes of multipath NVMe) have no entry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/iokit/medium_probe.h"
#include "platform/iokit/registry_entry.h"
#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

// A registry keeps nothing between calls (every entry is read afresh), so one registry serves any
// number of threads.
class Registry {
 public:
  Registry(SysfsReader sysfs, std::shared_ptr<const MediumProbe> probe);

  // The machine's own registry: /sys and libblkid on /dev.
  static const Registry& system();

  // The entry of the medium with that kernel name ("sdb", "loop3p2"), with its parents; null when
  // there is no such block device, or it has size 0 or is hidden, or (with ec set) when it could
  // not be read.
  Entry media_entry(const std::string& kernel_name) const;
  Entry media_entry(const std::string& kernel_name, std::error_code& ec) const;

  // Every medium of the machine, each whole disk followed by its partitions, in name order with
  // numbers compared as numbers (sdb2 before sdb10). A whole disk and its partitions share one
  // parent chain. With ec set the answer is not the whole machine: the list of devices, or some
  // of them, could not be read (and those are left out).
  std::vector<Entry> media_entries(std::error_code& ec) const;

  // Whether the kernel's list of block devices can be read at all.
  bool readable() const;

  // The kernel names of the block devices a logical device (md, dm) is built on; empty for any
  // other device.
  std::vector<std::string> backing_store(const std::string& kernel_name) const;

  // The entries directly below `entry`: a whole disk's partitions, in name order, each with
  // `entry` itself as its parent; nothing below any other entry (registry_children.cpp).
  std::vector<Entry> child_entries(const Entry& entry) const;

 private:
  // The entry of device `name`, its disk's entry taken from `disks` (by sysfs path) or put there.
  Entry entry_of(const std::string& name, std::map<std::string, Entry>& disks, std::error_code& ec) const;
  Entry whole_disk_entry(const std::string& name, const std::string& path, std::error_code& ec) const;
  Entry partition_entry(const std::string& name, const std::string& path, const Entry& disk, std::error_code& ec) const;

  SysfsReader sysfs_;
  std::shared_ptr<const MediumProbe> probe_;
};

// A Linux device name fits a file name.
inline constexpr size_t max_kernel_name = 255;

// Whether `name` can be a block device's kernel name: a device name (no "/") other than "." and
// "..", no longer than a file name.
bool is_kernel_name(const std::string& name);

// Orders kernel names with runs of digits compared as numbers: negative, 0 or positive.
int compare_kernel_names(const std::string& a, const std::string& b);

}  // namespace platform::iokit
