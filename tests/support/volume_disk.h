// A disk image laid out by sfdisk, with volumes made by the system's own formatters (ext4, FAT)
// and the project's HFS+ formatter, attached to a loop device with its partition nodes for the
// length of a test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loop_device.h"

namespace qmtest {

struct PartitionVolume {
  std::string sfdisk_line;  // the partition's line of the sfdisk script
  std::string format;       // "ext4", "vfat", "hfsplus", or "" for none
};

// The name every HFS+ volume of a volume disk gets.
inline constexpr const char* volume_disk_hfs_name = "Mac Volume";

// Lays `image` out as a `size`-byte disk with partition table `label` ("gpt", "dos") and the
// partitions of `parts`, attaches it and makes the volumes. A failure fails the current test
// fatally (check HasFatalFailure) and gives null.
std::unique_ptr<LoopDevice> make_volume_disk(const std::string& image, uint64_t size, const std::string& label,
                                             const std::vector<PartitionVolume>& parts);

}  // namespace qmtest
