/*
 * Plans in two passes over the request, counting in sectors. The first adds up what each partition
 * takes, so that a volume asking for the rest can be sized from what is left over. The second
 * walks from the first usable sector and gives each partition its start. A volume under the
 * minimum or a sum above the room fails before the second pass, with nothing put in the result.
 */
#include "programs/diskutil/partition_plan.h"

namespace diskutil {
namespace {

// Divides instead of masking, so grain need not be a power of two, but it must not be zero. With a
// grain of 2048, 2049 becomes 4096 and 2048 stays.
uint64_t align_up(uint64_t value, uint64_t grain) { return (value + grain - 1) / grain * grain; }

std::string bytes_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

bool plan_partitions(const partition_request& request, const disk_room& room, std::vector<planned_partition>& out,
                     std::string& error) {
  out.clear();
  const uint64_t sector = room.sector_size;
  const uint64_t grain = room.grain == 0 ? 1 : room.grain;
  const uint64_t end = room.last_usable + 1;  // first sector past the room
  auto too_small = [&](uint64_t needed_sectors) {
    error = "the disk is too small: the partitions need " + bytes_text(needed_sectors * sector) + ", it has room for " +
            bytes_text(end > room.first_usable ? (end - room.first_usable) * sector : 0);
    return false;
  };

  // What each partition takes from the room, its alignment included; the rest is known only
  // once every other partition has been counted.
  std::vector<uint64_t> sectors;
  sectors.push_back(efi_partition_bytes / sector);
  // The first term is the gap before the first aligned start: 2014 sectors when the room begins at
  // 34 and the grain is 2048.
  uint64_t fixed = align_up(room.first_usable, grain) - room.first_usable + align_up(sectors[0], grain);
  for (const volume_request& v : request.volumes) {
    if (!v.size.rest && v.size.bytes < min_volume_bytes) {
      error = "the volume \"" + v.name + "\" of " + bytes_text(v.size.bytes) + " is smaller than the minimum of " +
              bytes_text(min_volume_bytes);
      return false;
    }
    // The 0 holds the rest's place, so that volume i stays at index i + 1, after the EFI
    // partition.
    sectors.push_back(v.size.rest ? 0 : v.size.bytes / sector);
    fixed += align_up(sectors.back(), grain);
  }
  const uint64_t room_sectors = end > room.first_usable ? end - room.first_usable : 0;
  if (fixed > room_sectors) return too_small(fixed);
  for (size_t i = 0; i < request.volumes.size(); ++i) {
    if (!request.volumes[i].size.rest) continue;
    // The slack of the rest's own alignment is already counted as taken.
    sectors[i + 1] = (room_sectors - fixed) / grain * grain;
    if (sectors[i + 1] * sector < min_volume_bytes) return too_small(fixed + min_volume_bytes / sector);
  }

  uint64_t next = room.first_usable;
  for (size_t i = 0; i < sectors.size(); ++i) {
    planned_partition p;
    p.efi = i == 0;
    p.volume = i == 0 ? 0 : i - 1;
    p.name = p.efi ? efi_partition_name : request.volumes[i - 1].name;
    p.type_guid = p.efi ? efi_type_guid : hfs_plus_type_guid;
    p.start = align_up(next, grain);
    p.size = sectors[i];
    if (p.start + p.size > end) return too_small(fixed);
    next = p.start + p.size;
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace diskutil
