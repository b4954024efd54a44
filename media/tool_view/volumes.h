// The mounted volumes, read straight from the table of mounted file systems, without the media
// registry: the tool finds the volume that holds a path through these, with no thread or
// notification involved and no lock.
//
// A volume is listed when it is local and browsable. Local: backed by a block device of this
// machine (a block-device mount, or a FUSE mount that root made of a block device) and not a
// network file system. Browsable: the whole file system is mounted there; a bind mount of a
// folder inside it shows part of a volume that is listed already, and is left out. The devices
// file system on "/dev" is never listed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/medium/media_icon.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/volume_statistics.h"

namespace KV {

// Releases an icon image when its last reference goes.
struct IconDeleter {
  void operator()(const KVMediaImage* image) const { delete image; }
};
using IconImage = std::shared_ptr<const KVMediaImage>;

// A copy of `image` that the caller's references own; null for null.
IconImage copyIconImage(const std::shared_ptr<KVMediaImage>& image);

// One mounted volume.
struct Volume {
  std::string mountPoint;
  std::string displayName;
  int32_t fsCode = 0;
  bool readOnly = true;
  int64_t totalBytes = 0;
  int64_t usedBytes = 0;
  uint64_t reserved1 = 0;
  std::string wholeDiskRawPath;  // the raw device path of the whole disk that holds the volume
  std::string rawDevicePath;     // the raw device path of the volume's own device
  int64_t reserved2 = -1;
  IconImage icon16;              // this system has no workspace icons: both stay empty
  IconImage icon;
};

// The file-system code of a kind name ("hfs" 5, "msdos" 2, "ntfs" 1, "exfat" 4, "apfs" 11,
// "cd9660" 6), compared exactly; 0 for any other name.
int32_t volumeFSCode(const std::string& kind);

// Where the list is read from; the machine's by default. Tests give files and folders of their own.
struct VolumeSources {
  std::string mountinfo = platform::sys::default_mountinfo;
  std::string sysfsRoot = platform::sys::default_sysfs_root;
  // Whether an absolute path is a block device (stat when empty).
  std::function<bool(const std::string& path)> isBlockDevice;
  // The figures of the file system mounted at a path (statvfs when empty); false when unreadable.
  std::function<bool(const std::string& mountPoint, platform::sys::volume_statistics& out)> statistics;
  // The name users see for the volume mounted at a path (its label, else its folder's name) when
  // empty.
  std::function<std::optional<std::string>(const std::string& mountPoint)> displayName;
};

// The mount point of the file system that holds `path`: the exact mount, bind mounts and stacked
// mounts included; empty when the path or its mount cannot be found.
std::string mount_point_for_path(const std::string& path);

}  // namespace KV

// The local, browsable volumes mounted now, in the order of the mount table; empty when none
// qualifies or the table cannot be read. Each volume's name and figures are read within the bound
// of platform::sys::read_volume: a volume that does not answer in time (a file-system server that
// hangs) is left out, with a level-2 console line that names it.
std::vector<KV::Volume> VolumesPlatform_(const KV::VolumeSources& sources = {});
