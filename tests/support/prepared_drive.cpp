#include "tests/support/prepared_drive.h"

#include <stdexcept>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fixture_failure.h"
#include "tests/support/gpt_backup_edit.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// partitionDisk formats "hfs+" volumes with these.
constexpr uint32_t kAppVolumeBlockSize = 4096;
constexpr unsigned kLaidOutPartitions = 3;  // the EFI system partition and the two volumes
// Entries 1 and 2 (from 0) carry the marks; sgdisk counts partitions from 1.
constexpr int kBootPartition = 2;
constexpr int kDestPartition = 3;

void check(const CommandResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed (status " + std::to_string(r.status) + "): " + r.out + r.err);
}

void put_app(const std::string& partition, const PreparedDriveLayout& layout) {
  TempDir staging;
  make_app_bundle(staging.file(layout.app_name), layout.app);
  throw_on_reported_failure("making the application bundle");
  format_or_throw({.target = partition, .volume_name = kAppVolumeName, .block_size = kAppVolumeBlockSize,
                   .source = staging.path()});
}

}  // namespace

AppBundleLayout ondavia_app_layout() {
  AppBundleLayout layout;
  layout.icon_file = "Ondavia.icns";
  layout.info_plist_json = R"({"CFBundleName": "Ondavia", "CFBundleExecutable": "Ondavia",
    "CFBundleIdentifier": "com.example.recovery-app", "CFBundleShortVersionString": "4.2",
    "CFBundleIconFileTidegate": "Ondavia", "CFBundleIconFile": "AppIcon"})";
  return layout;
}

std::vector<std::string> prepared_layout_arguments(unsigned partitions) {
  const unsigned volumes = partitions - 1;
  std::vector<std::string> arguments = {std::to_string(volumes), "GPT", "hfs+", kAppVolumeName, "3GB",
                                        "hfs+", kStorageVolumeName, "R"};
  for (unsigned n = kLaidOutPartitions + 1; n <= partitions; ++n)
    arguments.insert(arguments.end(), {"hfs+", "Extra " + std::to_string(n), "16MB"});
  return arguments;
}

void mark_prepared_drive(const std::string& device, const PreparedDriveLayout& layout) {
  check(run({"sgdisk", "-c", std::to_string(kBootPartition) + ":" + kPreparedBootEntryName, "-c",
             std::to_string(kDestPartition) + ":" + kPreparedDestEntryName, device}),
        "sgdisk");
  // sgdisk asks the kernel to re-read the table, which on a kernel without partition-table
  // parsers removes the partition nodes.
  rescan_loop_partitions(device);

  if (layout.with_app) put_app(loop_partition(device, kBootPartition), layout);
  if (layout.backup_differs) rename_backup_gpt_entry(device, kDestPartition - 1, kStorageVolumeName);
  // The partitions were written through their own nodes, whose cache the whole disk's node does
  // not share: readers of the whole disk must see the device, not what they cached before.
  check(run({"blockdev", "--flushbufs", device}), "blockdev --flushbufs");
}

PreparedDrive::PreparedDrive(const std::string& disk_file, const PreparedDriveLayout& layout)
    : disk_(disk_file, layout.size) {
  if (layout.partitions < kLaidOutPartitions) throw std::invalid_argument("a prepared drive has at least 3 partitions");
  std::vector<std::string> command = {tool_resource_dir() + "/diskutil", "partitionDisk", device()};
  for (std::string& argument : prepared_layout_arguments(layout.partitions)) command.push_back(std::move(argument));
  check(run(command), "partitionDisk");
  mark_prepared_drive(device(), layout);
}

}  // namespace qmtest
