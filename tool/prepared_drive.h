// Drives prepared by the desktop application: recognised by their GUID partition table, whose
// second and third entries are HFS+ partitions with the application's own names. The second
// holds the application and the logs; the third receives the recovery system.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/error.h"
#include "media/tool_view/disks_manager.h"
#include "tool/step_log.h"

// The GPT entries (counted among the used ones, from 0) of a prepared drive's two roles.
inline constexpr size_t kSourceEntryIndex = 1;
inline constexpr size_t kDestinationEntryIndex = 2;

// Whether the disk at `raw_path` is a prepared drive: a sound GPT with at least three used
// entries, entries 1 and 2 HFS+ with the application's names, and a backup list equal to the
// primary one. `entry_count` (may be null) gets the number of used entries when it is.
bool is_prepared_drive(const std::string& raw_path, size_t* entry_count);

// The first disk of the snapshot that is a prepared drive whose partitions the snapshot lists in
// full; null when none is.
const KV::Disk* first_prepared_drive(const std::vector<KV::Disk>& disks);

// The partition record of `drive` (a prepared drive) that holds its used GPT entry `entry_index`;
// null when the snapshot has no such partition. Partitions are matched by where they start, so
// the order of their names plays no part.
const KV::Disk* prepared_partition(const KV::Disk& drive, size_t entry_index);

// Chooses the destination partition on the first prepared drive, inside the step "find_dest",
// and leaves it as it is (the clone checks and frees it). True with its raw device path in
// `destination`; false with error 7 (no prepared drive) in `error`.
bool choose_dest(LogContext* context, std::string& destination, KV::ErrorSlot error);

// Chooses the destination as choose_dest does and frees it: when nothing keeps it from being
// written (tool/destination.h; its own volumes aside), its volumes are unmounted. False with
// error 7 (no prepared drive), 805 "Failed to open disk (Device or resource busy)" for a
// destination in use (refused before anything is unmounted), or the unmount's error 2.
bool find_dest(LogContext* context, std::string& destination, KV::ErrorSlot error);

// Lays the drive `disk` out for the desktop application through diskutil: "Ondavia" of 3GB and
// "Ondavia Storage" for the rest, both HFS+. False with a "KV::DiskImager" error of code -1 that
// quotes the whole command, its status and its output.
bool partition_destination(LogContext* context, const std::string& disk, KV::ErrorSlot error);
