#include "platform/sys/mounted_device.h"

#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string_view>

#include "platform/device_names.h"

namespace platform::sys {
namespace {

// Whether the comma-separated option list holds exactly `option`.
bool has_option(std::string_view options, std::string_view option) {
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find(',', pos);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(pos, end - pos) == option) return true;
    pos = end + 1;
  }
  return false;
}

bool is_fuse(const std::string& fs_type) { return fs_type == "fuse" || fs_type.rfind("fuse.", 0) == 0; }

}  // namespace

std::string block_device_name(uint64_t device, const std::string& sysfs_root) {
  // Major 0 is the kernel's anonymous devices: no block device has it.
  if (major(device) == 0) return {};
  std::string link = sysfs_root + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[PATH_MAX];
  ssize_t length = readlink(link.c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return {};
  std::string_view path(target, static_cast<size_t>(length));
  std::string name(path.substr(path.rfind('/') + 1));
  return is_device_name(name) ? name : std::string();
}

std::string mounted_device_name(const mount_entry& mount, const std::string& sysfs_root) {
  std::string name = block_device_name(mount.device, sysfs_root);
  if (!name.empty()) return name;
  // Anyone may mount a FUSE file system and name any source; the kernel records who did.
  if (is_fuse(mount.fs_type) && has_option(mount.options, "user_id=0")) return device_name_of_path(mount.source);
  return {};
}

}  // namespace platform::sys
