// The "partitionDisk" verb: unmounts every volume of the disk, writes a new GUID partition table
// with an EFI system partition and the requested volumes, and formats each partition (FAT32 for
// the EFI system partition, HFS+ for the volumes). Progress goes to `say` line by line.
#pragma once

#include <functional>
#include <string>

#include "programs/diskutil/partition_request.h"

namespace diskutil {

using say_function = std::function<void(const std::string& line)>;

// False with a message for people when the disk cannot be partitioned; the disk is untouched when
// the failure comes before the table is written (bad disk, busy volume, disk too small).
bool partition_disk(const partition_request& request, const say_function& say, std::string& error);

}  // namespace diskutil
