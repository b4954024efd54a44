// What file system a device holds, as libblkid's low-level probe finds it on the medium itself
// (no cache): the type that decides how it is mounted and the label that names its folder.
#pragma once

#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

struct volume_identity {
  std::string type;   // blkid's name: "ext4", "hfsplus", "vfat"
  std::string label;  // as blkid decodes it (UTF-8); empty when the volume has none
};

// Probes `device`. False with ENODEV when nothing mountable is on it (no file system, or two
// signatures that contradict each other), or with the errno of a device that cannot be read.
bool probe_volume(const std::string& device, volume_identity& out, volume_error& error);

}  // namespace platform::volumes
