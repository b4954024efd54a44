// Writes the file-manager information that a FUSE-served HFS+ volume could not take while it was
// mounted into the volume's catalog on the device, once the unmount has left the device free.
#pragma once

#include <string>

#include "platform/volumes/volume_mount.h"

namespace diskutil {

// Nothing to do when the volume left nothing behind. False with a message for people when the
// device cannot be opened exclusively, holds no HFS+ volume, or an item is not in its catalog.
bool write_deferred_finder_info(const platform::volumes::unmounted_volume& volume, std::string& error);

}  // namespace diskutil
