/*
 * Builds the image in stages, each working on the result of the one before: a folder tree, a
 * sparse raw disk, its partition table, the HFS+ volume formatted from the tree, and the UDIF file
 * written from that disk. The intermediate files live in one temporary folder, so only the image
 * at the requested path is left. A failed stage throws, and the later ones do not run.
 */
#include "tests/support/recovery_image.h"

#include <filesystem>
#include <stdexcept>

#include "tests/support/byte_source.h"
#include "tests/support/command.h"
#include "tests/support/fixture_failure.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_layouts.h"
#include "tests/support/udif_writer.h"

namespace qmtest {
namespace {

constexpr uint64_t kSector = 512;
// The backup table's entry array and header at the disk's end.
constexpr uint64_t kBackupSectors = 33;
constexpr const char* kHfsPlusTypeCode = "AF00";

}  // namespace

RecoveryImage make_recovery_image(const std::string& out, const RecoveryImageOptions& layout) {
  if (layout.disk_size % kSector != 0) throw std::invalid_argument("the disk size is not a whole number of sectors");
  const uint64_t sectors = layout.disk_size / kSector;
  // The least is 40 + 33 + 2 = 75 sectors, which leaves a partition of two, sectors 40 and 41.
  // Whether a volume fits is left to the formatter.
  if (sectors < kRecoveryPartitionFirstSector + kBackupSectors + 2)
    throw std::runtime_error("a disk of " + std::to_string(layout.disk_size) + " bytes has no room for a partition");
  TempDir work;
  const std::string tree = work.file("tree");
  make_folders(tree);
  make_recovery_volume(tree, layout.tree);
  if (!layout.payload.empty()) {
    const std::filesystem::path folder = tree + "/System/Library/Payload";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(layout.payload, folder / std::filesystem::path(layout.payload).filename());
  }
  const std::string raw = work.file("disk.raw");
  make_sparse_file(raw, layout.disk_size);
  throw_on_reported_failure("making the recovery system tree");

  RecoveryImage made;
  made.disk_size = layout.disk_size;
  // The last sector before the backup table. A disk of 32 MiB has 65536 sectors, so this is 65502
  // and the partition holds 65463.
  const uint64_t last = sectors - kBackupSectors - 1;
  // Alignment 8 keeps the partition at sector 40, where the platform's images have it.
  CommandResult table = run({"sgdisk", "-a", "8", "-n", "1:" + std::to_string(kRecoveryPartitionFirstSector) + ":" +
                             std::to_string(last), "-t", std::string("1:") + kHfsPlusTypeCode, "-c",
                             "1:" + layout.volume_name, raw});
  if (table.status != 0) throw std::runtime_error("sgdisk failed: " + table.out + table.err);
  made.partition_offset = kRecoveryPartitionFirstSector * kSector;
  made.partition_size = (last - kRecoveryPartitionFirstSector + 1) * kSector;

  // Formats in place inside the raw disk, so offset and size have to match the partition just
  // made: anything larger would run into the backup table.
  format_or_throw({.target = raw, .offset = made.partition_offset, .size = made.partition_size,
                   .volume_name = layout.volume_name, .block_size = layout.block_size, .journaled = true, .source = tree});

  FileSource disk(raw);
  // The layout is read from the finished disk, not taken from the numbers above, so the image's
  // block tables follow what sgdisk really wrote.
  std::optional<std::vector<udif::TableLayout>> tables = udif::partition_layout(disk);
  if (!tables) throw std::runtime_error("the disk's partition table cannot be read back");
  udif::BuildOptions options;
  options.encoding.data_types = layout.data_types;
  made.written = udif::write_udif(disk, *tables, out, options);
  made.file_size = made.written.file_size;
  return made;
}

}  // namespace qmtest
