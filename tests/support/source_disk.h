// A disk that holds the recovery image where the tool's search looks for it: a GUID partition
// table whose partitions each hold "com.apple.recovery.boot/BaseSystem.dmg" (or nothing) on a
// volume of one of the kinds the search meets: an ext4 volume that is mounted, one that is not
// but carries the name of a recovery medium, and unmounted HFS+ volumes small enough to be
// probed or just too large. The disk is a sparse image file, built whole (table, file systems
// filled from a host folder) before it is attached, so nothing needs a file-system server.
//
//   SourceDiskLayout layout{.image = dir.file("BaseSystem.dmg"), .partitions = {small_hfs_partition()}};
//   SourceDisk disk(dir.file("source.img"), layout);   // disk.partition(1) holds the image
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/attached_disk.h"

namespace qmtest {

// Where the search looks for the image on a volume.
inline constexpr const char* kRecoveryImageFolder = "com.apple.recovery.boot";
inline constexpr const char* kRecoveryImageName = "BaseSystem.dmg";
// Partitions above this size are never probed for an HFS+ volume.
inline constexpr uint64_t kProbedPartitionLimit = 1ull << 30;

enum class SourceFormat { ext4, hfsplus };

struct SourcePartition {
  SourceFormat format = SourceFormat::ext4;
  uint64_t size = 64ull << 20;  // bytes, a whole number of sectors
  std::string gpt_name{};       // the entry's name, which is the medium's name on this system
  std::string label{};          // the volume's name (ext4: at most 16 bytes)
  bool holds_image = true;      // with the image in its folder
  std::string mount_at{};       // when set, the builder mounts the volume there (ext4 only)
  std::string mount_options{};  // mount(8)'s -o for that mount ("ro"); empty: its defaults
};

// The kinds the search meets, one for each of its passes.
// An ext4 volume "Archive", mounted at `folder`.
SourcePartition mounted_volume(const std::string& folder);
// An unmounted ext4 volume whose entry and volume are both named "Recovery HD".
SourcePartition recovery_medium();
// An unmounted journaled HFS+ volume "Boot Tools" of `size` bytes (at most the probe limit).
SourcePartition small_hfs_partition(uint64_t size = 64ull << 20);
// The same kind one sector past the probe limit: the search must pass it over.
SourcePartition large_hfs_partition();

struct SourceDiskLayout {
  std::string image{};  // the recovery image copied onto the partitions that hold one
  std::vector<SourcePartition> partitions{};
};

class SourceDisk {
 public:
  // Builds the disk at `disk_file` (a sparse file, created or truncated), attaches it and
  // mounts what the layout asks. Throws std::runtime_error.
  SourceDisk(const std::string& disk_file, const SourceDiskLayout& layout);

  const std::string& device() const { return disk_.device(); }
  std::string partition(int number) const { return disk_.partition(number); }
  // Leaves the disk attached and mounted; undo it with `detach_disk`.
  std::string release() { return disk_.release(); }

 private:
  AttachedDisk disk_;
};

// Writes the disk image only, without attaching it (what SourceDisk attaches). Throws.
void write_source_disk_image(const std::string& disk_file, const SourceDiskLayout& layout);

}  // namespace qmtest
