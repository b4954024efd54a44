// The "partitionDisk" verb: unmounts every volume of the disk, writes a new GUID partition table
// with an EFI system partition and the requested volumes, and formats each partition (FAT32 for
// the EFI system partition, HFS+ for the volumes). Progress goes to `say` line by line.
// A disk that may not be taken (platform/sys/device_in_use.h: on the system disk, read by a loop
// device, built on by a holder) or that is too small is refused before any of its volumes is
// unmounted; a refusal after that (a volume that stays mounted, a disk held by someone else)
// mounts again what was unmounted, as the mount table showed it.
#pragma once

#include <functional>
#include <string>

#include "programs/diskutil/partition_request.h"

namespace diskutil {

using say_function = std::function<void(const std::string& line)>;

// False with a message for people when the disk cannot be partitioned; the disk is untouched, and
// its volumes mounted as they were, when the failure comes before the table is written (bad
// disk, disk in use, busy volume, disk too small).
bool partition_disk(const partition_request& request, const say_function& say, std::string& error);

}  // namespace diskutil
