#include "platform/sys/device_mounts.h"

#include <libmount/libmount.h>

#include <optional>

namespace platform::sys {
namespace {

// The value of option `name` among the entry's options; nothing when the entry lacks it.
std::optional<std::string> option_value(const mount_entry& entry, const char* name) {
  char* value = nullptr;
  size_t size = 0;
  if (mnt_optstr_get_option(entry.options.c_str(), name, &value, &size) != 0) return std::nullopt;
  return value ? std::string(value, size) : std::string();
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool is_fuse_mount(const mount_entry& entry) {
  const std::string& t = entry.fs_type;
  return t == "fuse" || t == "fuseblk" || starts_with(t, "fuse.") || starts_with(t, "fuseblk.");
}

bool is_hfs_plus_mount(const mount_entry& entry) {
  const std::string& t = entry.fs_type;
  if (t == "hfsplus" || t == "fuse.hfsplus" || t == "fuseblk.hfsplus") return true;
  return (t == "fuse" || t == "fuseblk") && option_value(entry, "subtype") == "hfsplus";
}

bool fuse_mounted_by_root(const mount_entry& entry) {
  return is_fuse_mount(entry) && option_value(entry, "user_id") == "0";
}

std::vector<mount_entry> mounts_of_device(const std::string& device_path, uint64_t device_number,
                                          const std::vector<mount_entry>& table) {
  std::vector<mount_entry> found;
  for (const auto& e : table) {
    bool mine = is_fuse_mount(e) ? fuse_mounted_by_root(e) && e.source == device_path : e.device == device_number;
    if (mine) found.push_back(e);
  }
  return found;
}

}  // namespace platform::sys
