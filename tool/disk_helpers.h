// The small disk and volume helpers of the tool's steps: mounting and unmounting through the
// diskutil program beside the tool, looking mount points up in the disk snapshot, describing a
// disk in the step log and ordering disk records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "media/tool_view/disks_manager.h"
#include "tool/step_log.h"

// The diskutil program that the tool runs: the one beside its own executable.
std::string diskutil_path();

// Runs diskutil with `arguments` (without the program itself) and answers its exit status (-1
// when it could not be started, or was ended at its verb's time limit:
// platform/volumes/diskutil_time_limits.h); `output` gets what it printed, trimmed of blanks at
// both ends.
int run_diskutil(const std::vector<std::string>& arguments, std::string& output);

// Removes tab, line feed, carriage return and space characters from both ends.
void trim_whitespace(std::string& text);

// Mounts `device` (a device path or name), read-only when asked, and finds where: the mount
// table's entry for the device's number (the topmost), whatever name it was given. True with the
// mount point; false with error 3 ("Failed to mount with output: ..." or "Failed to find mount
// point for disk: ...") in `error`. A volume that was mounted before is a success too, left as
// it was: `already_mounted` (may be null) then gets true, and the volume is not the caller's to
// unmount. Should the file-system server of a volume that this call mounted hang a later cancel
// of the run, the server is ended (platform/cancellation.h, stall breakers) until the volume is
// unmounted through unmount_volume.
bool mount_disk(const std::string& device, std::string& mount_point, bool read_only, KV::ErrorSlot error,
                bool* already_mounted = nullptr);

// The mount point of the mounted partition whose raw device path is `raw_path`, in a fresh
// snapshot; whole disks never match. False, `mount_point` unchanged, when none is mounted.
bool find_mount_point(const std::string& raw_path, std::string& mount_point);

// Unmounts the volume at `path` (a mount point or a device); false with error 2 in `error`.
bool unmount_volume(const std::string& path, KV::ErrorSlot error);

// Unmounts the volume that a step recorded as its own and clears the record; an empty record
// does nothing. A failure prints "Can't unmount ..." and keeps the record, so a later call tries
// again; it never fails the caller. It is cleanup: it runs also after the run was canceled.
void unmount_if_needed(std::string& mount_point);

// Names a volume of the run's own that its way out leaves mounted, with why: the line
// "Can't unmount MOUNT-POINT: MESSAGE", before the run's ERROR line.
void report_left_mounted(const std::string& mount_point, const std::shared_ptr<KV::Error>& error);

// A volume that the run mounted for itself, unmounted with unmount_if_needed when this goes, by
// any way out; clearing `mount_point` first hands the volume on.
struct OwnMount {
  std::string mount_point;  // empty: none

  OwnMount() = default;
  explicit OwnMount(std::string at) : mount_point(std::move(at)) {}
  ~OwnMount() { unmount_if_needed(mount_point); }
  OwnMount(const OwnMount&) = delete;
  OwnMount& operator=(const OwnMount&) = delete;
};

// Writes the description lines of a disk (`partition` false) or a partition into the step log.
void log_disk(LogContext* context, const KV::Disk& disk, bool partition);

// The name logged for bus code `bus`.
const char* bus_name(int32_t bus);

// Orders disk records by raw device path in plain byte order (so "/dev/sdb10" before
// "/dev/sdb2"), for the lists the step log shows.
bool disk_order(const KV::Disk& a, const KV::Disk& b);
