#include "platform/sys/volume_name.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "platform/sys/file_stat.h"
#include "platform/sys/mount_point.h"

namespace platform::sys {
namespace {

// The source text of a mount is whatever its maker wrote: a device path is believed only when
// the device it names is the one the kernel mounted.
std::string label_of_mounted_device(const mount_entry& mount, const BlockProber& prober) {
  if (mount.source.empty() || mount.source[0] != '/') return std::string();
  struct stat device {};
  if (stat(mount.source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode) || device.st_rdev != mount.device)
    return std::string();
  BlockProbeResult probe;
  std::error_code ec;
  if (!prober.probe(mount.source, probe, ec)) return std::string();
  return probe.tag("LABEL");
}

}  // namespace

std::optional<std::string> volume_name(const char* path, const VolumeNameSources& sources) {
  file_stat status;
  std::error_code ec;
  stat_file(path, links::follow, status, ec);
  if (ec) return std::nullopt;
  const std::string mount_point = mount_point_of(path, ec, sources.mountinfo);
  if (ec) return std::nullopt;

  const std::vector<mount_entry> table = read_mount_table(ec, sources.mountinfo);
  const mount_entry* mount = nullptr;
  for (const mount_entry& entry : table) {
    // The last of a stack of mounts on one folder is the one that is seen.
    if (entry.target == mount_point && entry.device == status.device) mount = &entry;
  }
  if (mount != nullptr) {
    static const BlkidProber& blkid = *new const BlkidProber;  // never destroyed (threads use it at exit)
    std::string label = label_of_mounted_device(*mount, sources.prober ? *sources.prober : blkid);
    if (!label.empty()) return label;
  }
  if (mount_point == "/") return std::nullopt;
  return mount_point.substr(mount_point.find_last_of('/') + 1);
}

}  // namespace platform::sys
