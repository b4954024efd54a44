/*
 * Recognises volumes by looking for marker items below their mount paths.
 */
#include "media/extensions/volume_markers.h"

#include "media/extensions/item_at_path.h"

namespace KV {

bool volume_carries_marker(const std::string& mount_path, const char* marker) {
  // With an empty mount path the marker would be looked up in the system's own root directory.
  if (mount_path.empty()) return false;
  FS::Item item = item_at_path(mount_path + "/" + marker);
  return item && item->exists();
}

bool is_korvane_recovery_volume_at_mounted_path(const std::string& mount_path) {
  return volume_carries_marker(mount_path, KVRecoveryDiskMarker) &&
         volume_carries_marker(mount_path, "System/Library/CoreServices");
}

}  // namespace KV
