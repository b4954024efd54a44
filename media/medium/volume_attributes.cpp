/*
 * Gathers a volume's attributes in two steps. KVReadVolumeFigures makes the calls that touch the
 * volume; KVVolumeAttributesOf then works from those figures and the device behind the mount, so
 * it needs figures that a successful read filled. An HFS+ volume with a readable header takes its
 * counts and variant from there; any other falls back on the statistics and on what its type
 * implies.
 */
#include "media/medium/volume_attributes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "media/medium/media_attributes.h"
#include "platform/device_names.h"
#include "platform/filesystem_kind.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_point.h"
#include "platform/sys/volume_statistics.h"
#include "platform/unique_descriptor.h"
#include "storage/ext_superblock.h"
#include "storage/hfs_volume_info.h"

namespace {

uint64_t bytes(uint64_t blocks, uint64_t blockSize) {
  // Saturates instead of wrapping: at 4096 bytes a block, counts above 2^52 - 1 give the largest
  // uint64_t. The zero test guards the division.
  if (blockSize != 0 && blocks > std::numeric_limits<uint64_t>::max() / blockSize)
    return std::numeric_limits<uint64_t>::max();
  return blocks * blockSize;
}

// Clamps, since a bare cast keeps just the low 32 bits: 2^32 + 5 would read as 5.
uint32_t count32(uint64_t count) {
  return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(count);
}

bool isHFSPlusWithDevice(const platform::sys::mount_entry& mount, const std::string& device) {
  return !device.empty() && platform::sys::is_trusted_hfs_plus_mount(mount);
}

platform::UniqueDescriptor openDevice(const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on the device. A failed open gives a negative
  // descriptor, which callers must test.
  return platform::UniqueDescriptor(open(platform::device_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// The header's counts and variant; false when it cannot be read (the volume then tells only
// what Linux keeps).
bool readHFSPlusHeader(const std::string& device, KVVolumeAttributes& out) {
  platform::UniqueDescriptor fd = openDevice(device);
  HFSVolumeInfo info;
  // Nothing in out changes before this test passes, so the caller can go on to its fallback with
  // the same out.
  if (fd.get() < 0 || hfs_volumeInfo(fd.get(), &info) != 0) return false;
  out.signature = KVHFSPlusSignature;
  out.fileCount = info.fileCount;
  out.dirCount = info.folderCount;
  out.capabilities = KVMediaVolumeCaps::CasePreserving;
  if (info.caseSensitive) out.capabilities |= KVMediaVolumeCaps::CaseSensitive;
  if (info.journaled) out.capabilities |= KVMediaVolumeCaps::JournalSupported | KVMediaVolumeCaps::JournalActive;
  return true;
}

bool extKeepsJournal(const std::string& device) {
  if (device.empty()) return false;
  platform::UniqueDescriptor fd = openDevice(device);
  // A superblock that cannot be read counts as no journal.
  return fd.get() >= 0 && ext_has_journal(fd.get()).value_or(false);
}

}  // namespace

bool KVReadVolumeFigures(const std::string& mountPoint, const std::string& mountinfo, KVVolumeFigures& out,
                         std::error_code& ec) {
  if (!platform::sys::mount_of(mountPoint.c_str(), out.mount, ec, mountinfo.c_str())) return false;
  if (!platform::sys::volume_statistics_of(mountPoint.c_str(), out.statistics)) {
    // errno is taken at once, before another call can overwrite it.
    ec.assign(errno, std::system_category());
    return false;
  }
  ec.clear();
  return true;
}

KVVolumeAttributes KVVolumeAttributesOf(const KVVolumeFigures& figures, const KVVolumeAttributeSources& sources) {
  const platform::sys::mount_entry& mount = figures.mount;
  const platform::sys::volume_statistics& statistics = figures.statistics;
  KVVolumeAttributes out;
  out.freeBytes = bytes(statistics.free_blocks, statistics.fragment_size);
  out.availableBytes = bytes(statistics.available_blocks, statistics.fragment_size);

  const std::string device = platform::sys::mounted_device_name(mount, sources.sysfsRoot);
  if (!isHFSPlusWithDevice(mount, device) || !readHFSPlusHeader(device, out)) {
    const std::string type = platform::mounted_filesystem_type(mount);
    // Capping free_files at total_files gives 0, not a huge wrapped count, when more nodes are
    // reported free than exist.
    out.fileCount = count32(statistics.total_files - std::min(statistics.free_files, statistics.total_files));
    out.capabilities = platform::format_capabilities_of_type(type);
    // The volume's journal. An ext2 mount leaves it unused: the volume has one, none is active.
    const bool ext2 = type == "ext2";
    // The type is tested first, so other file systems do not have their device opened here.
    if ((ext2 || type == "ext3" || type == "ext4") && extKeepsJournal(device)) {
      out.capabilities |= KVMediaVolumeCaps::JournalSupported;
      if (!ext2) out.capabilities |= KVMediaVolumeCaps::JournalActive;
    }
  }
  // Calling an empty std::function throws, hence the test; without a device or a name, the name
  // stays empty.
  if (!device.empty() && sources.volumeName) out.name = sources.volumeName(device).value_or(std::string());
  return out;
}
