// The storage device behind a whole disk and the devices above it, read from the disk's sysfs
// ancestry: how the disk is attached (the subsystems on the way up: a USB, FireWire or
// Thunderbolt link makes it external; the device itself says NVMe, memory card, ATA, SCSI, SAS or
// virtio; loop, zram, md and dm disks stand on nothing and are described by their kind), and who
// made it, as far as the device itself reports that. A bus address or a number the kernel makes
// up is never offered as a name or a serial number.
#pragma once

#include <string>
#include <string_view>

#include "platform/iokit/registry_entry.h"
#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

struct Attachment {
  std::string_view interconnect;  // "Physical Interconnect"; "" when the bus is not known
  std::string_view location;      // "Physical Interconnect Location"; "" when not known
  std::string_view bus_name;      // what to call the bus when the disk has no model ("USB")
};

struct StorageDevice {
  Entry entry;  // the storage device, with the chain of devices above it
  Attachment attachment;
  std::string model;     // "" when the device reports none
  bool logical = false;  // built from other block devices (md, dm)
};

// The storage device of the whole disk `disk_name` whose sysfs folder is `disk_path` (relative
// to the reader's root).
StorageDevice storage_device_of(const SysfsReader& sysfs, const std::string& disk_name, const std::string& disk_path);

// `text` without the blanks around it, when it is valid UTF-8 without control characters; ""
// otherwise.
std::string printable_text(std::string_view text);

}  // namespace platform::iokit
