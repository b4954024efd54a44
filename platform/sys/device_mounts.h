// Which entries of the mount table belong to a device, and what kind of file system a mount is.
//
// A block-device mount carries the device's number. A FUSE mount has an anonymous number: only
// its source text links it to a device, and anyone may mount a FUSE file system with any source
// text, so that text is believed only for a mount that root made (the "user_id=0" that the kernel
// records for every FUSE mount).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys/mount_table.h"

namespace platform::sys {

// The kernel's HFS+ driver ("hfsplus"), or a FUSE mount of subtype "hfsplus" (the type
// "fuse.hfsplus", or "fuse" with the option "subtype=hfsplus").
bool is_hfs_plus_mount(const mount_entry& entry);

// A FUSE mount whose user_id option is 0.
bool fuse_mounted_by_root(const mount_entry& entry);

// An HFS+ mount whose items are the volume's own: the kernel's driver, or a FUSE mount of subtype
// "hfsplus" that root made (anyone may start a server that calls itself hfsplus).
bool is_trusted_hfs_plus_mount(const mount_entry& entry);

// A block device as the mount table can name it: its canonical path (the source text of a FUSE
// mount) and its device number (that of a block-device mount).
struct block_device_id {
  std::string path;
  uint64_t number = 0;
};

// The entries of `table` that mount the block device `device_path` (its canonical path, as the
// mount table names it) with device number `device_number`, in table order (later entries lie
// on top of earlier ones).
std::vector<mount_entry> mounts_of_device(const std::string& device_path, uint64_t device_number,
                                          const std::vector<mount_entry>& table);

// The entries of `table` that mount any of `devices`, in table order.
std::vector<mount_entry> mounts_of_devices(const std::vector<block_device_id>& devices,
                                           const std::vector<mount_entry>& table);

}  // namespace platform::sys
