/*
 * Finds the mount-table entries of given devices in one pass over the table, matching FUSE mounts
 * by source text and others by device number. The single-device lookup runs through the same pass,
 * which shares its root check with the HFS+ trust test.
 */
#include "platform/sys/device_mounts.h"

#include <optional>

namespace platform::sys {

bool is_hfs_plus_mount(const mount_entry& entry) {
  const std::string& t = entry.fs_type;
  if (t == "hfsplus" || t == "fuse.hfsplus" || t == "fuseblk.hfsplus") return true;
  return (t == "fuse" || t == "fuseblk") && mount_option(entry, "subtype") == "hfsplus";
}

bool fuse_mounted_by_root(const mount_entry& entry) {
  return is_fuse_mount(entry) && mount_option(entry, "user_id") == "0";
}

bool is_trusted_hfs_plus_mount(const mount_entry& entry) {
  return is_hfs_plus_mount(entry) && (!is_fuse_mount(entry) || fuse_mounted_by_root(entry));
}

std::vector<mount_entry> mounts_of_device(const std::string& device_path, uint64_t device_number,
                                          const std::vector<mount_entry>& table) {
  return mounts_of_devices({{device_path, device_number}}, table);
}

std::vector<mount_entry> mounts_of_devices(const std::vector<block_device_id>& devices,
                                           const std::vector<mount_entry>& table) {
  std::vector<mount_entry> found;
  for (const auto& e : table) {
    const bool fuse = is_fuse_mount(e);
    if (fuse && !fuse_mounted_by_root(e)) continue;
    for (const block_device_id& d : devices) {
      // Without the empty-path test, a device of unknown path would match a FUSE mount whose
      // source is empty.
      if (fuse ? !d.path.empty() && e.source == d.path : e.device == d.number) {
        found.push_back(e);
        // One match is enough: an entry is listed once even if two devices share its number.
        break;
      }
    }
  }
  return found;
}

}  // namespace platform::sys
