// The device that a command writes: named once (on the command line, or chosen on a prepared
// drive), resolved to the one node of its block device, and checked before anything of it is
// unmounted, so that a refusal leaves every volume where it was.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"

// Resolves `given` (a device path, a link to a device node, or a bare kernel name) to the node
// of the block device it names, "/dev/<name>" through its device number, so that every later
// step knows the device by the name that the mount table and the disk list give it. True with it
// in `device`; false with error 805 "Failed to open disk (...)": EINVAL's text for anything that
// is no block device (a regular file), the errno of the lookup otherwise.
bool resolve_destination(const std::string& given, std::string& device, KV::ErrorSlot error);

// A file that the run needs (the recovery image, the application): by its path, or, when the run
// holds it open (`descriptor` not -1), by that descriptor, which is what the run reads, wherever
// the path leads now; the path then only names it.
struct KeptFile {
  std::string path;
  int descriptor = -1;
};

// Why the destination `device` may not be taken, asked before anything of it is unmounted: 0 when
// it may; EBUSY when it lies on the system disk, a loop device or a holder uses it, something
// overlapping it is mounted (its own volumes aside when `own_mounts_go_first`: the caller unmounts
// those), or it holds one of `kept`; another errno when that cannot be told. `why` says what, for
// the step log.
int destination_refusal(const std::string& device, bool own_mounts_go_first, const std::vector<KeptFile>& kept,
                        std::string& why);

// The mount points of the volume on `device` (any name of it), from the mount table's entries for
// its device number, the topmost last; a FUSE mount counts when root made it and its source is
// the device's node. Empty when nothing of it is mounted or it names no block device.
std::vector<std::string> device_mount_points(const std::string& device);

// Unmounts every volume of `device` itself, so that it can be written; nothing when none is
// mounted. False with the unmount's error 2.
bool unmount_destination(const std::string& device, KV::ErrorSlot error);
