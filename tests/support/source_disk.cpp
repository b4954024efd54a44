/*
 * Builds a partitioned disk image as an ordinary file, then attaches it and mounts the volumes
 * that ask for it. One pass over the layout checks each partition and fixes its byte offset; the
 * table and the file systems are then both written from those same offsets, so they agree on where
 * a partition lies. Volumes are filled from staging folders while they are formatted. Attaching
 * comes last, after the whole image is written.
 */
#include "tests/support/source_disk.h"

#include <filesystem>
#include <stdexcept>

#include "tests/support/command.h"
#include "tests/support/fixture_failure.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr uint64_t kSector = 512;
// Partitions start on 1 MiB, as partitioning tools place them; the disk keeps as much after the
// last one, which covers the backup table.
constexpr uint64_t kGrain = 1ull << 20;

// Rounds up to the next multiple of kGrain and leaves an exact multiple alone: 65 MiB stays 65
// MiB, while 65 MiB + 512 bytes becomes 66 MiB.
uint64_t align_up(uint64_t value) { return (value + kGrain - 1) / kGrain * kGrain; }

// Fills the folder that a volume is made from: the image in its folder, or nothing.
std::string content_folder(const std::string& staging, const std::string& image, bool holds_image) {
  namespace fs = std::filesystem;
  const std::string folder = staging + (holds_image ? "/with-image" : "/empty");
  // Partitions with the same content share one folder, so the image is copied once however many of
  // them hold it.
  if (fs::exists(folder)) return folder;
  make_folders(folder);
  throw_on_reported_failure("making " + folder);
  if (holds_image) {
    const std::string target = folder + "/" + kRecoveryImageFolder;
    make_folders(target);
    throw_on_reported_failure("making " + target);
    std::error_code ec;
    fs::copy_file(image, target + "/" + kRecoveryImageName, ec);
    if (ec) throw std::runtime_error("cannot copy " + image + ": " + ec.message());
  }
  return folder;
}

void make_ext4(const std::string& disk_file, uint64_t offset, const SourcePartition& p, const std::string& content) {
  // The offset option makes mkfs work inside the disk file at the partition's start, and -F lets
  // it format a target that is not a block device.
  std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(offset), "-d", content};
  if (!p.label.empty()) argv.insert(argv.end(), {"-L", p.label});
  // The size confines the file system to its partition. It is given in whole KiB, so an odd number
  // of sectors loses its last 512 bytes here instead of running past the end.
  argv.insert(argv.end(), {disk_file, std::to_string(p.size / 1024) + "k"});
  CommandResult r = run(argv);
  if (r.status != 0) throw std::runtime_error("mkfs.ext4 failed: " + r.out + r.err);
}

void make_hfsplus(const std::string& disk_file, uint64_t offset, const SourcePartition& p, const std::string& content) {
  // Recovery partitions are journaled, like every volume the platform makes for itself.
  format_or_throw({.target = disk_file, .offset = offset, .size = p.size,
                   .volume_name = p.label.empty() ? "untitled" : p.label, .journaled = true, .source = content});
}

}  // namespace

SourcePartition mounted_volume(const std::string& folder) {
  return {.gpt_name = "Archive", .label = "Archive", .mount_at = folder};
}

SourcePartition recovery_medium() { return {.gpt_name = "Recovery HD", .label = "Recovery HD"}; }

SourcePartition small_hfs_partition(uint64_t size) {
  return {.format = SourceFormat::hfsplus, .size = size, .gpt_name = "Boot Tools", .label = "Boot Tools"};
}

// One sector more than the limit is the smallest valid size above it, because sizes must be whole
// sectors.
SourcePartition large_hfs_partition() { return small_hfs_partition(kProbedPartitionLimit + kSector); }

void write_source_disk_image(const std::string& disk_file, const SourceDiskLayout& layout) {
  std::vector<uint64_t> offsets;
  uint64_t next = kGrain;
  // The whole layout is checked before the disk file is touched, so an invalid one throws and
  // leaves an existing file as it was.
  for (const SourcePartition& p : layout.partitions) {
    if (p.size == 0 || p.size % kSector != 0) throw std::invalid_argument("a partition size is not a whole number of sectors");
    if (!p.mount_at.empty() && p.format != SourceFormat::ext4)
      throw std::invalid_argument("only ext4 volumes are mounted by the builder (HFS+ needs a file-system server)");
    if (p.holds_image && layout.image.empty()) throw std::invalid_argument("a partition holds the image, but none is given");
    offsets.push_back(next);
    // With two partitions of 64 MiB, the first starts at 1 MiB and ends at 65 MiB, where the
    // second starts; the file then becomes 130 MiB long, counting the spare grain at the end.
    next = align_up(next + p.size);
  }
  make_sparse_file(disk_file, next + kGrain);
  throw_on_reported_failure("making " + disk_file);

  std::vector<std::string> sgdisk = {"sgdisk"};
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const SourcePartition& p = layout.partitions[i];
    // Partition numbers start at 1, while the layout's index starts at 0.
    const std::string n = std::to_string(i + 1) + ":";
    const uint64_t first = offsets[i] / kSector;
    // sgdisk takes the last sector as inclusive, hence the - 1: 64 MiB at offset 1 MiB gives
    // sectors 2048 to 133119.
    sgdisk.insert(sgdisk.end(), {"-n", n + std::to_string(first) + ":" + std::to_string(first + p.size / kSector - 1),
                                 "-t", n + (p.format == SourceFormat::ext4 ? "8300" : "AF00")});
    if (!p.gpt_name.empty()) sgdisk.insert(sgdisk.end(), {"-c", n + p.gpt_name});
  }
  sgdisk.push_back(disk_file);
  CommandResult table = run(sgdisk);
  if (table.status != 0) throw std::runtime_error("sgdisk failed: " + table.out + table.err);

  // The staging folder has to outlive the formatting loop that reads from it; the finished image
  // does not refer to it.
  TempDir staging;
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const SourcePartition& p = layout.partitions[i];
    const std::string content = content_folder(staging.path(), layout.image, p.holds_image);
    if (p.format == SourceFormat::ext4) make_ext4(disk_file, offsets[i], p, content);
    else make_hfsplus(disk_file, offsets[i], p, content);
  }
}

namespace {

// Returns the path so that the image can be written within the initializer of disk_, before that
// member is constructed from it.
const std::string& built_source_disk(const std::string& disk_file, const SourceDiskLayout& layout) {
  write_source_disk_image(disk_file, layout);
  return disk_file;
}

}  // namespace

SourceDisk::SourceDisk(const std::string& disk_file, const SourceDiskLayout& layout)
    : disk_(built_source_disk(disk_file, layout)) {
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const SourcePartition& p = layout.partitions[i];
    // Mounting needs the same one-based number that the partition got in the table.
    if (!p.mount_at.empty()) disk_.mount(static_cast<int>(i + 1), p.mount_at, p.mount_options);
  }
}

}  // namespace qmtest
