// The tool's own errors: KV::Error records of the domain "KV::OSXQuillmore", whose code and
// message the entry point prints in its "ERROR" line.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

// Codes of the domain "KV::OSXQuillmore" (5, 8 and 11 are not used). The messages stored with
// each are listed beside it; the steps fill them in.
namespace ToolError {
enum : int64_t {
  user_canceled = 1,               // "User canceled."
  unmount_failed = 2,              // "Unmount failed: %s", "Failed to unmount %s."
  mount_failed = 3,                // "Failed to mount with output: %s\n", "Failed to find mount point for disk: %s\n"
  source_app_not_found = 4,        // "Failed to find source app.", "Invalid mount point for %s."
  recovery_image_not_found = 6,    // "Failed to find recovery disk image."
  destination_not_found = 7,       // "Failed to find clone destination."
  injection_failed = 9,            // "Invalid mountpoint or app.", "Can't remove existing app.", ...
  hfs_finishing_failed = 10,       // "Failed to open disk: %s.", "Failed to resize file system: %d.", ...
  utilities_injection_failed = 12, // "Failed to find utilities app.", "Failed to inject app.", ...
  invalid_disk_image = 800,        // "Invalid disk image file.", "Invalid disk image.",
                                   // "Invalid disk image: master checksum %08X, expected %08X.",
                                   // "Invalid disk image: table %u checksum %08X, expected %08X."
  invalid_partition_format = 801,  // "Invalid partition format."
  multiple_partitions = 802,       // "Unexpected multiple partitions found."
  partition_not_found = 803,       // "Failed to find partition."
  partition_not_opened = 804,      // "Failed to open partition."
  destination_not_opened = 805,    // "Failed to open disk (%s)"
  invalid_disk_size = 806,         // "Invalid disk size.",
                                   // "Invalid disk size: the drive keeps %llu of its %llu bytes."
  image_read_failed = 807,         // "Failed to read disk image (%d)."
  destination_write_failed = 808,  // "Failed to write to disk: %s", "Failed to write to disk: the drive
                                   // does not keep what is written (first difference at byte %llu)"
  log_folder_not_created = 1100,   // "Failed to create log."
  log_file_not_opened = 1101,      // "Failed to create log."
};
}  // namespace ToolError

// Stores a new error {"KV::OSXQuillmore", the formatted message, code, no user info} in the
// slot, replacing what it held; nothing when the slot is null. The message is stored as
// formatted (not localised); bytes in it that are not UTF-8 (a name read from a disk) become
// U+FFFD rather than losing the error.
void set_error(KV::ErrorSlot slot, int64_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// An error message from text that may hold bytes read from a disk or a program's output: bytes
// that are not UTF-8 become U+FFFD.
korvane::u8string valid_utf8(std::string text);
