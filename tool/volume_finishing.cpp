#include "tool/volume_finishing.h"

#include <fcntl.h>

#include <cstring>
#include <exception>

#include "foundation/format.h"
#include "storage/hfs_volume.h"
#include "storage/raw_disk.h"
#include "tool/cancel_flag.h"
#include "tool/tool_error.h"

namespace {

// Frees the editor's handles on every way out, before the device is closed.
struct OpenVolume {
  HFSVolume* volume = nullptr;
  HFSCatalog* catalog = nullptr;
  ~OpenVolume() {
    hfs_catalogClose(catalog);
    hfs_close(volume);
  }
};

bool rename_volume(HFSCatalog* catalog, const std::string& name) {
  try {
    return hfs_volumeNameOverwrite(catalog, korvane::u8string(name));
  } catch (const std::exception&) {
    return false;  // a name that is not UTF-8 has no HFS+ form
  }
}

// Grows, re-identifies, renames and cleans the volume on the open `device`, and releases the
// editor's handles. The message of the edit that failed; empty when every edit succeeded, or
// when the run was canceled (`canceled` set) between two edits: each edit is whole.
std::string edit_volume(const KV::RawDisk& device, const std::string& volume_name, bool& canceled) {
  const auto stop = [&canceled] { return canceled = cancel_pending(); };
  OpenVolume open;
  if (stop()) return {};
  if (int r = hfs_open(device.fd, &open.volume, nullptr); r != 0) return format_str("Failed to open file system: %d.", r);
  const uint64_t device_bytes = uint64_t{device.blockSize} * device.blockCount;
  const uint64_t block = open.volume->allocationBlockSize;
  // A volume that fills the device has nothing to grow into, and the editor refuses a resize to
  // the same size: the copy of an image as large as its destination must still be finished.
  const bool fills_device = device_bytes / block * block == uint64_t{open.volume->totalBlocks} * block;
  if (!fills_device) {
    if (stop()) return {};
    if (int r = hfs_resize(open.volume, device_bytes); r != 0) return format_str("Failed to resize file system: %d.", r);
  }
  if (stop()) return {};
  if (int r = hfs_newVolumeID(open.volume); r != 0) return format_str("Failed to create new volume ID: %d.", r);
  if (stop()) return {};
  if (int r = hfs_catalogOpen(open.volume, &open.catalog); r != 0) return format_str("Failed to open catalog: %d.", r);
  if (stop()) return {};
  if (!rename_volume(open.catalog, volume_name)) return "Failed to rename volume.";
  if (stop()) return {};
  if (hfs_cleanOpenDir(open.volume) != 0) return "Failed to clean open dir.";
  return {};
}

}  // namespace

bool finish_cloned_volume(LogContext*, LogScope& scope, const std::string& destination,
                          const std::string& volume_name, KV::ErrorSlot error) {
  KV::RawDisk device(destination);
  std::string failure;
  bool canceled = false;
  if (!device.open(O_RDWR)) {
    failure = format_str("Failed to open disk: %s.", std::strerror(device.error));
  } else {
    failure = edit_volume(device, volume_name, canceled);
    // The edits may wait in the device's cache until the close flushes them: a flush that fails
    // has lost them, and the volume is not finished.
    if (!device.close() && failure.empty()) failure = format_str("Failed to close disk: %s.", std::strerror(device.error));
  }
  if (failure.empty() && canceled) return fail_canceled(scope, error);
  if (failure.empty()) return true;
  set_error(error, ToolError::hfs_finishing_failed, "%s", failure.c_str());
  scope.fail("finalize");
  return false;
}
