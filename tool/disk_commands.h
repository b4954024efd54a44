// The commands that work on disks: "clone", "find_dmg", "find_dest", "auto_clone_inject" and
// "partition_dest". Each is a CommandFunction (tool/commands.h).
#pragma once

#include "foundation/error.h"
#include "tool/auto_options.h"
#include "tool/cancel_flag.h"
#include "tool/command_line.h"

// clone DEVICE: the recovery image copied onto DEVICE; no output.
bool run_clone(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);
// find_dmg: prints the recovery image's path.
bool run_find_dmg(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);
// find_dest: prints the destination partition's device path.
bool run_find_dest(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);
// auto_clone_inject [--app A] [--clonedest D] [--version 1|2] [D]: the main chain, with
// "PROGRESS,<percent>" lines.
bool run_auto_clone_inject(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);
// partition_dest --disk DISK: lays the drive out for the desktop application; no output.
bool run_partition_dest(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);

// The options of auto_clone_inject from its command line; false after printing "Invalid version
// ..." for a version other than "1" or "2". The progress callback is left to the caller.
bool auto_options_from(const CommandLine& line, AutoOptions& options);
