// The attributes of a mounted volume that the media code reads in one go: the original platform's
// volume attribute list (signature, free and available bytes, file and folder counts, name,
// format capabilities), made on Linux from the mount table, statvfs (in f_frsize units), the
// volume's own header where Linux keeps nothing (HFS+ counts and variant, the ext journal) and
// the volume's name as the disk service describes its device (its label).
//
// A mount is HFS+ when it is the kernel's "hfsplus" or a FUSE mount of subtype "hfsplus" made by
// root: only then does the mount name its device. HFS+ and HFSX both report the signature
// 0x482B; they differ in their capabilities (case-sensitive 0x100). Every other volume reports
// signature 0. Linux counts no folders apart from files: such a volume reports every file node
// in use as a file and no folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/volume_statistics.h"

struct KVVolumeAttributes {
  uint32_t signature = 0;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;
  uint32_t fileCount = 0;
  uint32_t dirCount = 0;
  std::string name;           // empty when the volume has none
  uint32_t capabilities = 0;  // KVMediaVolumeCaps bits
};

inline constexpr uint32_t KVHFSPlusSignature = 0x482B;

struct KVVolumeAttributeSources {
  std::string mountinfo = platform::sys::default_mountinfo;
  std::string sysfsRoot = platform::sys::default_sysfs_root;
  // The name of the volume on the device with that kernel name; nothing when it has none.
  std::function<std::optional<std::string>(const std::string& deviceName)> volumeName;
};

// What the volume itself answers: the mount that holds it and the file system's figures. Reading
// it touches the volume, and a server that stopped answering never lets go of such a call: the
// media read it through platform::sys::read_volume.
struct KVVolumeFigures {
  platform::sys::mount_entry mount;
  platform::sys::volume_statistics statistics;
};

// Reads the figures of the volume that holds `mountPoint`, its mount found in the table
// `mountinfo`. False with ec set when the path or its mount cannot be examined.
bool KVReadVolumeFigures(const std::string& mountPoint, const std::string& mountinfo, KVVolumeFigures& out,
                         std::error_code& ec);

// The attributes of the volume from its figures and from what its device tells (the HFS+ header,
// the ext journal, the label); touches the volume no more.
KVVolumeAttributes KVVolumeAttributesOf(const KVVolumeFigures& figures, const KVVolumeAttributeSources& sources);
