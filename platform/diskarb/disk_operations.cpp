/*
 * Most of the work here is the unmount; mount, eject and rename largely hand their arguments to
 * other functions. An unmount turns a medium's name into a list of devices, finds each one's node
 * and number, matches these against one reading of the mount table, and takes the matching mounts
 * down in reverse. FUSE mounts go to a child program, the others to the volume operations.
 */
#include "platform/diskarb/disk_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/child_process.h"
#include "platform/device_names.h"
#include "platform/diskarb/eject.h"
#include "platform/diskarb/volume_rename.h"
#include "platform/iokit/block_device_state.h"
#include "platform/sys/device_mounts.h"
#include "platform/volumes/diskutil_time_limits.h"

namespace platform::diskarb {
namespace {

// Reads the mount table afresh. Both the id and the target must match, because the kernel may give
// a freed mount id to a later mount.
bool still_mounted(const sys::mount_entry& mount) {
  std::error_code ec;
  for (const sys::mount_entry& entry : sys::read_mount_table(ec))
    if (entry.id == mount.id && entry.target == mount.target) return true;
  return false;
}

}  // namespace

std::vector<std::string> unmount_scope(const iokit::SysfsReader& sysfs, const std::string& name, bool whole_disk,
                                       std::error_code& ec) {
  if (!whole_disk) return {name};
  std::vector<std::string> names;
  for (iokit::BlockDeviceState& device : iokit::read_disk_and_partitions(sysfs, name, ec))
    names.push_back(std::move(device.name));
  // Checked before the empty case, so that a failed read is not taken for a disk that sysfs does
  // not know.
  if (ec) return {};
  if (names.empty()) names.push_back(name);
  return names;
}

bool SystemDiskOperations::has_disk(const std::string& name) const {
  // Checked first, so that only a device name is made into a path.
  if (!is_device_name(name)) return false;
  struct stat st;
  return stat(device_path(name).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

int SystemDiskOperations::mount(const std::string& name, const std::string& mount_point, bool read_only,
                                std::string* where) {
  volumes::mount_request request{name, read_only, mount_point};
  volumes::mounted_volume volume;
  volumes::volume_error error;
  // A failure that carries no code becomes EIO, since 0 would read as success.
  if (!volumes::mount_volume(request, volume, error, places_)) return error.code ? error.code : EIO;
  if (where) *where = volume.mount_point;
  return 0;
}

int SystemDiskOperations::unmount(const std::string& name, bool force, bool whole_disk) {
  volumes::volume_error error;
  std::vector<sys::block_device_id> devices;
  std::error_code ec;
  const std::vector<std::string> scope = unmount_scope(sysfs_, name, whole_disk, ec);
  if (ec) return ec.value();
  // Every device is resolved before the first unmount, so one that cannot be resolved ends the
  // call with all volumes still mounted.
  for (const std::string& device : scope) {
    devices.emplace_back();
    if (!volumes::resolve_block_device(device, devices.back().path, devices.back().number, error))
      return error.code ? error.code : ENOENT;
  }
  const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
  if (ec) return ec.value();
  const std::vector<sys::mount_entry> mounts = sys::mounts_of_devices(devices, table);
  if (mounts.empty()) return EINVAL;
  // The mounts made last lie on top of the others: they go first.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // The first failure ends the loop. With mounts A, B and C in table order, C goes first; if B
    // then fails, C stays unmounted and A is not tried.
    if (sys::is_fuse_mount(*it)) {
      if (int rc = unmount_fuse(*it)) return rc;
      continue;
    }
    std::vector<volumes::unmounted_volume> unmounted;
    if (!volumes::unmount_volume(it->target, unmounted, error, places_, force)) return error.code ? error.code : EIO;
  }
  return 0;
}

int SystemDiskOperations::unmount_fuse(const sys::mount_entry& mount) {
  program_options options;
  options.time_limit = volumes::diskutil_unmount_limit;
  const program_result result = run_program(diskutil_, {diskutil_, "unmount", mount.target}, options);
  if (result.status == 0) return 0;
  // A negative status with an errno is passed on as that errno.
  if (result.status < 0 && result.error != 0) return result.error;
  // Any other failure is judged by the mount table: a mount still listed counts as busy, while one
  // that has gone means that the program failed in some other way.
  return still_mounted(mount) ? EBUSY : EIO;
}

int SystemDiskOperations::eject(const std::string& name) { return eject_disk(name, sysfs_); }

int SystemDiskOperations::rename(const std::string& name, const std::string& new_name) {
  return rename_volume(name, new_name);
}

}  // namespace platform::diskarb
