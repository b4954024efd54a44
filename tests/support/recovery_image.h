// The recovery system image that the tool searches for and clones, laid out as the platform's
// own recovery images are: a recovery system tree (start-up script, Utilities applications with
// their button lists, the applications and files that the injection removes) in a journaled
// HFS+ volume, the one partition of a GUID partition table, whose entry has the HFS+ type and
// starts at sector 40, written as UDIF with zlib chunks and one block table per structure of
// the disk. The content is ours; only the names and keys are the ones the recovery system uses.
//
//   RecoveryImageOptions layout;
//   layout.tree.startup_script = "";   // a newer system: Utilities list only
//   RecoveryImage made = make_recovery_image(dir.file("BaseSystem.dmg"), layout);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/recovery_volume.h"
#include "tests/support/udif_writer.h"

namespace qmtest {

struct RecoveryImageOptions {
  uint64_t disk_size = 32ull << 20;  // bytes of the disk inside the image, a multiple of 512
  std::string volume_name = "Recovery System";
  uint32_t block_size = 4096;        // the volume's allocation block size
  RecoveryVolumeLayout tree{};       // what the recovery system holds
  // A file copied in as "System/Library/Payload/<its name>": the bulk of a full-size system,
  // for benchmarks. Empty: none.
  std::string payload{};
  // The types of the chunks with data, in turn (udif::Encoding::data_types).
  std::vector<uint32_t> data_types{udif::kZlib};
};

// Where things ended up, in bytes.
struct RecoveryImage {
  uint64_t disk_size = 0;
  uint64_t partition_offset = 0;  // of the HFS+ partition in the disk
  uint64_t partition_size = 0;
  uint64_t file_size = 0;         // of the UDIF image
  udif::WrittenImage written;     // the image's tables and trailer
};

// The first sector of the image's HFS+ partition.
inline constexpr uint64_t kRecoveryPartitionFirstSector = 40;

// Builds the image at `out` (created or truncated). The tree and the raw disk are made in a
// temporary folder and removed. Throws std::runtime_error when a step fails, and
// std::invalid_argument for a disk size that is not a whole number of sectors.
RecoveryImage make_recovery_image(const std::string& out, const RecoveryImageOptions& layout = {});

}  // namespace qmtest
