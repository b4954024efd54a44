// A drive as the desktop application prepares one for the tool: laid out by the diskutil
// stand-in's partitionDisk with the arguments the tool's "partition_dest" gives it (an EFI system
// partition, "Ondavia" of 3GB and "Ondavia Storage" for the rest, both HFS+), then its second and
// third GPT entries renamed with sgdisk to the names that mark a prepared drive, and the
// application bundle put on the second partition by formatting that volume again, filled from a
// host folder (no mount, so no file-system server). The drive is a sparse image file.
//
//   PreparedDrive drive(dir.file("drive.img"));
//   // drive.partition(2): "Ondavia" with Ondavia.app; drive.partition(3): the clone's destination
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/attached_disk.h"
#include "tests/support/recovery_volume.h"

namespace qmtest {

// The names of the second and third GPT entries of a prepared drive.
inline constexpr const char* kPreparedBootEntryName = "com.korvanelabs.recoveryboot";
inline constexpr const char* kPreparedDestEntryName = "com.korvanelabs.recoverydest";
// The volume names that partitionDisk gives them.
inline constexpr const char* kAppVolumeName = "Ondavia";
inline constexpr const char* kStorageVolumeName = "Ondavia Storage";

// The application bundle of the drive: an Info.plist whose icon entry under
// "CFBundleIconFileTidegate" ("Ondavia", whose file exists) comes before the one under
// "CFBundleIconFile" ("AppIcon", whose file does not), an executable, two language folders.
AppBundleLayout ondavia_app_layout();

struct PreparedDriveLayout {
  uint64_t size = 4ull << 30;  // bytes of the sparse drive: the layout needs 200 MiB + 3GB + room
  // 3 as the desktop application lays the drive out; more adds volumes of 16MB after "Ondavia
  // Storage" (entries 3 and on).
  unsigned partitions = 3;
  bool with_app = true;              // the bundle on the second partition
  std::string app_name = "Ondavia.app";
  AppBundleLayout app = ondavia_app_layout();
  // The backup table keeps the third entry's old name "Ondavia Storage" while the primary has
  // the new one, as a rename that reached one copy only leaves it.
  bool backup_differs = false;
};

// The arguments after "partitionDisk DISK" for `partitions` partitions: the tool's own layout,
// with the extra volumes after it.
std::vector<std::string> prepared_layout_arguments(unsigned partitions);

// What the desktop application does to a drive once it is laid out (by the tool's
// "partition_dest" or by PreparedDrive): renames the second and third GPT entries, puts the
// application on the second partition (`layout.with_app`) and makes the backup table differ
// (`layout.backup_differs`). `device` is an attached loop device; its partition nodes are made
// again. Throws std::runtime_error.
void mark_prepared_drive(const std::string& device, const PreparedDriveLayout& layout = {});

class PreparedDrive {
 public:
  // Builds the drive at `disk_file` (a sparse file, created or truncated): lays it out with the
  // diskutil stand-in and marks it. Throws std::runtime_error.
  PreparedDrive(const std::string& disk_file, const PreparedDriveLayout& layout = {});

  const std::string& device() const { return disk_.device(); }
  std::string partition(int number) const { return disk_.partition(number); }
  // Leaves the drive attached; undo it with `detach_disk`.
  std::string release() { return disk_.release(); }

 private:
  AttachedDisk disk_;
};

}  // namespace qmtest
