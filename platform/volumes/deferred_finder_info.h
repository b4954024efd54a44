// File-manager information that a FUSE-served HFS+ volume cannot take while it is mounted. Its
// server passes attribute values on as text, so a value is cut at its first zero byte and the
// rest is filled with whatever lay in the server's memory; the 32 bytes of file-manager
// information always hold zeros. Such a value is kept in the mount's record instead, answered to
// readers of the mounted volume, and handed to the unmount, after which it is written into the
// volume's catalog on the device.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes/mount_record.h"
#include "platform/volumes/volume_error.h"

namespace platform::volumes {

using finder_info_bytes = std::array<uint8_t, 32>;

struct deferred_finder_info {
  uint32_t item_id = 0;  // the catalog node ID, which the server gives as the inode number
  finder_info_bytes info{};
};

// Keeps `info` of the item `item_id` of the volume mounted at `mount_point`, in place of any kept
// before. False with errno on failure.
bool defer_finder_info(const std::string& mount_point, uint64_t item_id, const finder_info_bytes& info,
                       volume_error& error, const std::string& record_dir = default_record_dir);

// Keeps the information of every item of `infos` (by item ID) as defer_finder_info does, in one
// write of the record.
bool defer_finder_infos(const std::string& mount_point, const std::map<uint64_t, finder_info_bytes>& infos,
                        volume_error& error, const std::string& record_dir = default_record_dir);

// The information kept for the item, when there is any.
std::optional<finder_info_bytes> find_deferred_finder_info(const std::string& mount_point, uint64_t item_id,
                                                           const std::string& record_dir = default_record_dir);

// Everything kept for the mount of `record`, in item order.
std::vector<deferred_finder_info> deferred_finder_infos(const mount_record& record);

}  // namespace platform::volumes
