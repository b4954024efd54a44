/*
 * Builds a medium's description in one pass: the name becomes a device path, the path a device
 * number, and a probe of the path supplies the file system's facts. The device number then picks
 * the volume's mount out of the mount table. A failure up to the probe yields no description;
 * after it, missing facts only leave their keys out.
 */
#include "platform/diskarb/volume_description.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "platform/device_names.h"
#include "platform/diskarb/description_keys.h"
#include "platform/filesystem_kind.h"
#include "platform/sys/device_mounts.h"

namespace platform::diskarb {
namespace {

// The 8-4-4-4-12 hexadecimal form; a FAT or exFAT serial ("1A2B-3C4D") is no UUID.
bool is_canonical_uuid(const std::string& text) {
  // 32 digits and 4 dashes make 36 characters; the dashes stand at indexes 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A FUSE mount made by root names its device in its source text.
bool fuse_mount_of(uint64_t device, const sys::mount_entry& mount,
                   const std::function<std::optional<uint64_t>(const std::string&)>& device_number) {
  // The cheap tests come first, so a source is looked up only when it is an absolute path of a
  // mount made by root.
  if (!sys::fuse_mounted_by_root(mount) || mount.source.empty() || mount.source[0] != '/') return false;
  // A source that resolves to nothing is an empty optional, which equals no number.
  return device_number(mount.source) == device;
}

}  // namespace

std::optional<uint64_t> block_device_number(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISBLK(st.st_mode)) {
    // The stat succeeded and so set no errno; callers read the reason from there.
    errno = ENOTBLK;
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_rdev);
}

// The result points into `mounts`, so it is valid only as long as that vector is unchanged.
const sys::mount_entry* volume_mount(
    uint64_t device, const std::vector<sys::mount_entry>& mounts,
    const std::function<std::optional<uint64_t>(const std::string& path)>& device_number) {
  const sys::mount_entry* part = nullptr;
  for (const auto& m : mounts) {
    if (m.device != device && !fuse_mount_of(device, m, device_number)) continue;
    if (m.root == "/") return &m;
    // Kept while the search goes on: with roots "/sub", "/other" and "/", the third mount is
    // returned; without the third, the first is.
    if (!part) part = &m;
  }
  return part;
}

std::optional<Dictionary> copy_description(const std::string& name, std::error_code& ec,
                                           const DescriptionSources& sources) {
  if (!is_device_name(name)) {
    ec.assign(EINVAL, std::system_category());
    return std::nullopt;
  }
  const auto device_number = sources.device_number ? sources.device_number : block_device_number;
  const std::string path = device_path(name);
  // Cleared so that a lookup which fails without setting errno gives ENOTBLK below, not an error
  // left by an earlier call.
  errno = 0;
  const std::optional<uint64_t> device = device_number(path);
  if (!device) {
    ec.assign(errno != 0 ? errno : ENOTBLK, std::system_category());
    return std::nullopt;
  }
  static const BlkidProber& blkid = *new const BlkidProber;  // never destroyed (threads use it at exit)
  const BlockProber& prober = sources.prober ? *sources.prober : blkid;
  BlockProbeResult probe;
  if (!prober.probe(path, probe, ec)) return std::nullopt;

  Dictionary d;
  d[kDADiskDescriptionMediaBSDNameKey] = name;
  const bool mountable = probe.has_filesystem();
  d[kDADiskDescriptionVolumeMountableKey] = mountable;
  if (mountable) {
    d[kDADiskDescriptionVolumeKindKey] = filesystem_kind(probe.tag("TYPE"));
    // An empty label adds no key, so a reader can tell an unnamed volume by the key's absence.
    if (const std::string label = probe.tag("LABEL"); !label.empty()) d[kDADiskDescriptionVolumeNameKey] = label;
    if (const std::string uuid = probe.tag("UUID"); is_canonical_uuid(uuid)) d[kDADiskDescriptionVolumeUUIDKey] = uuid;
  }
  // An unreadable mount table leaves the volume without a path rather than without a description.
  std::error_code table_error;
  const std::vector<sys::mount_entry> mounts = sys::read_mount_table(table_error, sources.mountinfo);
  if (const sys::mount_entry* mount = volume_mount(*device, mounts, device_number))
    d[kDADiskDescriptionVolumePathKey] = mount->target;
  // The caller's `ec` may still hold an earlier error, which must not accompany a description.
  ec.clear();
  return d;
}

}  // namespace platform::diskarb
