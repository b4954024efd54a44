// The partitions that the kernel knows of a disk, read from sysfs. Partition nodes get no fixed
// name pattern ("sdb1", "loop3p1", "nvme0n1p1"), so a partition is found by its number in sysfs
// rather than by building its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct kernel_partition {
  unsigned number = 0;   // 1 for the first entry of the partition table
  std::string name;      // kernel name: "loop3p1"
  uint64_t start = 0;    // in 512-byte units, whatever the disk's sector size
  uint64_t size = 0;     // in 512-byte units
};

// The partitions of the disk `disk_name` ("loop3", "sdb") in number order; empty when it has
// none or is not a disk.
std::vector<kernel_partition> kernel_partitions(const std::string& disk_name, const std::string& sysfs = "/sys");

// Whether `name` is a partition of some disk rather than a whole disk.
bool is_partition(const std::string& name, const std::string& sysfs = "/sys");

}  // namespace platform
