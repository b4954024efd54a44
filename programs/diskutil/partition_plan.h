// Where each partition of a new GUID partition table goes: first an EFI system partition of
// 200 MiB, as the platform lays its drives out, then the requested volumes in order, each
// starting on the table's alignment grain, with "R" taking what the others leave. Sizes are cut
// down to whole sectors. Nothing is written here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/diskutil/partition_request.h"

namespace diskutil {

inline constexpr uint64_t efi_partition_bytes = 200ull << 20;
// The smallest volume accepted: room for an HFS+ volume's header, B-trees and journal.
inline constexpr uint64_t min_volume_bytes = 8ull << 20;
inline constexpr const char* efi_partition_name = "EFI System Partition";
inline constexpr const char* efi_volume_label = "EFI";
inline constexpr const char* efi_type_guid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr const char* hfs_plus_type_guid = "48465300-0000-11AA-AA11-00306543ECAC";

// The room a new table leaves on a disk, in its logical sectors.
struct disk_room {
  uint64_t sector_size = 512;
  uint64_t first_usable = 0;  // first sector a partition may use
  uint64_t last_usable = 0;   // last sector a partition may use
  uint64_t grain = 1;         // partitions start on multiples of this many sectors
};

struct planned_partition {
  std::string name;         // the GPT entry's name: the volume's name
  std::string type_guid;
  bool efi = false;         // the EFI system partition (FAT32); else the volume `volume`
  size_t volume = 0;        // index into the request's volumes
  uint64_t start = 0;       // sectors
  uint64_t size = 0;        // sectors
};

// Lays the request out on the room. False with a message for people when the disk is too small
// for the partitions, or a volume would be smaller than the minimum.
bool plan_partitions(const partition_request& request, const disk_room& room, std::vector<planned_partition>& out,
                     std::string& error);

}  // namespace diskutil
