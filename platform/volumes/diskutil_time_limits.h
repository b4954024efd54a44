// How long the tool and the stand-ins let each verb of the diskutil program run before they end
// it: the longest wait inside the verb and a margin for the rest of its work on a slow, busy
// machine. A diskutil that outlives its limit hangs (on a device that no longer answers, on a
// file-system server that never does), and would keep its caller for ever.
#pragma once

#include <chrono>
#include <string>

#include "platform/volumes/volume_mount.h"

namespace platform::volumes {

// What a verb does besides its longest wait: probes, the mount table and the kernel's calls, and
// the waits around a guest server's start (its process id file, up to 10 s; ending the processes
// of a start that failed, up to 10 s).
inline constexpr std::chrono::milliseconds diskutil_margin = std::chrono::minutes(1);

// unmount: the FUSE server's end, which the unmount waits for.
inline constexpr std::chrono::milliseconds diskutil_unmount_limit = server_end_limit + diskutil_margin;

// partitionDisk: the unmounts of the disk's volumes first (both volumes of a prepared drive may
// be served by FUSE), then the new volumes: the allocation file and catalog of an HFS+ volume of
// a few terabytes are a few hundred megabytes, which a slow USB drive takes minutes to write.
inline constexpr std::chrono::milliseconds diskutil_partition_limit =
    2 * server_end_limit + std::chrono::minutes(5) + diskutil_margin;

// renameVolume: a few catalog records and the volume header rewritten.
inline constexpr std::chrono::milliseconds diskutil_rename_limit = diskutil_margin;

// mount: the start of a guest server (this process's limit, guestmount_start_limit.h), after the
// check of how its appliance runs (guest_appliance.h).
std::chrono::milliseconds diskutil_mount_limit();

// The limit of the verb `verb` (the program's first argument); an unknown verb gets the margin,
// as the usage message is all it prints.
std::chrono::milliseconds diskutil_time_limit(const std::string& verb);

}  // namespace platform::volumes
