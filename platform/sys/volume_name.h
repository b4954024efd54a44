// The name that a volume shows its users. The platform mounts every volume but the startup one on
// a folder named after the volume; here the name is the label of the mounted file system, read
// from its device, else the name of the folder it is mounted on.
#pragma once

#include <optional>
#include <string>

#include "platform/block_probe.h"
#include "platform/sys/mount_table.h"

namespace platform::sys {

// Where the facts come from. Defaults: this process's mount table and libblkid.
struct VolumeNameSources {
  const char* mountinfo = default_mountinfo;
  const BlockProber* prober = nullptr;
};

// The name of the volume that holds path (links followed): the label that the prober reads from
// the mount's block device, when the mount's source is the very device mounted there (its device
// number is the mount's); else the last component of the mount point. Nothing for the root
// volume without a label, or when path cannot be examined.
std::optional<std::string> volume_name(const char* path, const VolumeNameSources& sources = {});

}  // namespace platform::sys
