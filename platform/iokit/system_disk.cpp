/*
 * Works out which block devices the running system stands on, and whether a given medium shares
 * any of them. Mounts on the system places and swap areas first become device numbers; names_of
 * then turns each number into a kernel name, and device_and_ancestors walks from there to whole
 * disks and through the slaves folders of logical devices. system_volume_under makes this walk for
 * the medium and for each volume, and answers with the first volume whose walk meets the medium's.
 */
#include "platform/iokit/system_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>

#include "platform/diskarb/volume_description.h"
#include "platform/iokit/block_device_name.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_point.h"
#include "platform/sys/swap_areas.h"

namespace platform::iokit {
namespace {

// Stacks of logical devices are a few levels deep (LVM on dm-crypt on md on partitions); a
// longer chain is a loop in a damaged tree.
constexpr size_t max_ancestors = 64;

std::vector<std::string> names_of(const SysfsReader& sysfs, uint64_t device, std::error_code& ec) {
  std::optional<std::string> name = block_device_name(sysfs, device, ec);
  if (!name) return {};
  return device_and_ancestors(sysfs, *name, ec);
}

}  // namespace

std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name) {
  std::error_code ignored;
  return device_and_ancestors(sysfs, name, ignored);
}

// Walks breadth first: dm-0 built on sda2 gives dm-0, then sda2 from its slaves folder, then sda
// as the disk of that partition.
std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name, std::error_code& ec) {
  std::vector<std::string> found;
  std::deque<std::string> todo{name};
  while (!todo.empty() && found.size() < max_ancestors) {
    std::string next = std::move(todo.front());
    todo.pop_front();
    // Two partitions of one disk can lead to the same parent, which is kept once. The check also
    // stops a walk that comes back to a name it has already found.
    if (std::find(found.begin(), found.end(), next) != found.end()) continue;
    auto folder = block_device_folder(sysfs, next, ec);
    if (!folder) continue;
    found.push_back(next);
    if (is_partition_folder(sysfs, *folder, ec)) {
      // A partition's folder lies inside its disk's folder, so ".../sda/sda1" leads to "sda".
      todo.push_back(last_component(parent_path(*folder)));
      continue;
    }
    // A disk built on nothing lists no slaves, which ends this branch of the walk.
    for (auto& slave : sysfs.list(*folder + "/slaves", ec))
      if (is_kernel_name(slave)) todo.push_back(std::move(slave));
  }
  return found;
}

std::optional<uint64_t> file_system_device(uint64_t device, const sys::mount_entry& mount,
                                           const DeviceNumberLookup& block_device_number) {
  // Linux gives major 0 to file systems without a block device number of their own. So 8:1 is
  // returned as it is, while 0:35 with the source "/dev/sda2" goes on to the lookup.
  if (major(device) != 0) return device;
  // Sources such as "tmpfs" or "server:/export" are not paths, so they are not looked up.
  if (mount.source.empty() || mount.source[0] != '/') return std::nullopt;
  return block_device_number(mount.source);
}

std::optional<uint64_t> device_holding(const std::string& path, const DeviceNumberLookup& block_device_number,
                                       const char* mountinfo) {
  // Calling an empty std::function throws, so the default is put in before the first use. The
  // choice may create a temporary, which the const reference keeps alive until the function
  // returns.
  const DeviceNumberLookup& device_number = block_device_number ? block_device_number : diskarb::block_device_number;
  if (std::optional<uint64_t> node = device_number(path)) return node;
  struct stat st;
  // A block device node that the lookup gave no number for stops here. Going on would answer with
  // the file system that holds the node, which is a different device.
  if (stat(path.c_str(), &st) != 0 || S_ISBLK(st.st_mode)) return std::nullopt;
  sys::mount_entry mount;
  std::error_code ec;
  if (!sys::mount_of(path.c_str(), mount, ec, mountinfo)) return std::nullopt;
  // Anyone may mount a FUSE file system and name any source in it.
  if (sys::is_fuse_mount(mount) && !sys::fuse_mounted_by_root(mount)) return std::nullopt;
  return file_system_device(st.st_dev, mount, device_number);
}

std::vector<SystemVolume> system_volumes(const std::vector<sys::mount_entry>& table,
                                         const DeviceNumberLookup& block_device_number,
                                         const std::vector<SystemVolume>& swap_areas) {
  std::vector<SystemVolume> volumes;
  // The places form the outer loop, so volumes follow their order and not the table's. Several
  // mounts stacked on one place are each considered, so a covered one still counts.
  for (const char* place : system_mount_points) {
    for (const sys::mount_entry& mount : table) {
      if (mount.target != place) continue;
      // Only root mounts on these places; a FUSE mount still says who made it.
      if (sys::is_fuse_mount(mount) && !sys::fuse_mounted_by_root(mount)) continue;
      if (auto device = file_system_device(mount.device, mount, block_device_number))
        volumes.push_back({mount.target, *device});
    }
  }
  volumes.insert(volumes.end(), swap_areas.begin(), swap_areas.end());
  return volumes;
}

std::vector<std::string> system_disk_names(const SysfsReader& sysfs, const std::vector<SystemVolume>& volumes) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const SystemVolume& volume : volumes) {
    for (std::string& name : names_of(sysfs, volume.device, ignored)) {
      // With volumes on sda1 and sda2, both walks reach sda; it keeps the position where it was
      // first met.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<SystemVolume> swap_volumes(std::error_code& ec, const char* swaps, const char* mountinfo,
                                       const DeviceNumberLookup& block_device_number) {
  std::vector<SystemVolume> volumes;
  // A swap partition gives its own number, a swap file that of the file system holding it.
  for (const std::string& area : sys::read_swap_areas(ec, swaps)) {
    if (auto device = device_holding(area, block_device_number, mountinfo)) volumes.push_back({area, *device});
  }
  return volumes;
}

// A failure gives up the whole list instead of a partial one, because a volume left out would make
// its disk look unrelated to the system.
std::vector<SystemVolume> system_volumes(std::error_code& ec) {
  const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
  if (ec) return {};
  const std::vector<SystemVolume> swaps = swap_volumes(ec, sys::default_swaps, sys::default_mountinfo);
  if (ec) return {};
  return system_volumes(table, diskarb::block_device_number, swaps);
}

// The error stays in here, so an empty answer can also mean a failed read; a caller that needs the
// difference calls system_volumes with its own ec.
std::vector<std::string> system_disk_names() {
  std::error_code ec;
  return system_disk_names(SysfsReader("/sys"), system_volumes(ec));
}

std::optional<SystemVolume> system_volume_under(const SysfsReader& sysfs, const std::string& name,
                                                const std::vector<SystemVolume>& volumes) {
  std::error_code ignored;
  return system_volume_under(sysfs, name, volumes, ignored);
}

// Sharing a whole disk is enough: with "/" on sda1, asking about sda2 compares sda2, sda with
// sda1, sda and meets at sda. When nothing is returned, ec has to be checked too, since a failed
// read can shorten either list and hide the meeting.
std::optional<SystemVolume> system_volume_under(const SysfsReader& sysfs, const std::string& name,
                                                const std::vector<SystemVolume>& volumes, std::error_code& ec) {
  const std::vector<std::string> lineage = device_and_ancestors(sysfs, name, ec);
  for (const SystemVolume& volume : volumes) {
    for (const std::string& system_name : names_of(sysfs, volume.device, ec)) {
      if (std::find(lineage.begin(), lineage.end(), system_name) != lineage.end()) return volume;
    }
  }
  return std::nullopt;
}

}  // namespace platform::iokit
