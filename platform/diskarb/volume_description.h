// The description of a medium and the volume on it, the way the media code asks for it by
// kernel name: the kind, name and UUID of the file system that libblkid finds on the device,
// whether one was found, and where the volume is mounted. Keys in description_keys.h.
//
// A mount belongs to the medium when its device number is the medium's (st_rdev of
// /dev/<name>); the mount's source text is never believed, except for a FUSE mount made by root
// (user_id=0), whose source (its "fsname") is the only link it has to its device: that text is
// then resolved to a device number like the medium's own path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/block_probe.h"
#include "platform/sys/mount_table.h"
#include "platform/value.h"

namespace platform::diskarb {

// The device number of the block device at an absolute path (stat's st_rdev); nothing, with errno
// set (ENOTBLK for anything else), when the path is missing or no block device.
std::optional<uint64_t> block_device_number(const std::string& path);

// Where a description's facts come from. Defaults: libblkid, this process's mount table, stat.
struct DescriptionSources {
  const BlockProber* prober = nullptr;
  const char* mountinfo = sys::default_mountinfo;
  // The device number of the block device at an absolute path; nothing (errno set) when the path
  // is missing or no block device.
  std::function<std::optional<uint64_t>(const std::string& path)> device_number;
};

// The description of medium `name` (a kernel name). Nothing, with ec set, when `name` names no
// block device (ENOTBLK, ENOENT, EINVAL for a name that is no kernel name) or the device cannot
// be read.
std::optional<Dictionary> copy_description(const std::string& name, std::error_code& ec,
                                           const DescriptionSources& sources = {});

// The mount of the volume on the device with number `device` among `mounts`, by the rule above:
// the first mount of the whole file system (root "/") in table order, else the first mount of a
// part of it (a bind mount whose origin is gone); null when the volume is not mounted.
const sys::mount_entry* volume_mount(
    uint64_t device, const std::vector<sys::mount_entry>& mounts,
    const std::function<std::optional<uint64_t>(const std::string& path)>& device_number);

}  // namespace platform::diskarb
