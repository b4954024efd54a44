/*
 * Converts between kernel names and /dev paths by string work alone, with is_device_name telling
 * the two apart; only the whole-disk lookup consults sysfs.
 */
#include "platform/device_names.h"

#include "platform/iokit/block_device_state.h"

namespace platform {

bool is_device_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

std::string device_path(const std::string& name) { return "/dev/" + name; }

std::string raw_device_path(const std::string& name) { return device_path(name); }

std::string raw_disk_open_path(const std::string& name) {
  return is_device_name(name) ? raw_device_path(name) : name;
}

std::string device_name_of_path(const std::string& path) {
  constexpr std::string_view prefix = "/dev/";
  // compare stops at the end of a short path, so "/de" simply counts as different.
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  std::string name = path.substr(prefix.size());
  // "/dev/" leaves an empty name and "/dev/mapper/x" leaves "mapper/x"; both give an empty result.
  return is_device_name(name) ? name : std::string();
}

std::string device_name_of_raw_path(const std::string& raw_path) { return device_name_of_path(raw_path); }

std::string whole_disk_raw_path(const std::string& name, const std::string& sysfs_root) {
  if (!is_device_name(name)) return {};
  std::optional<iokit::BlockDeviceState> state = iokit::read_block_device(iokit::SysfsReader(sysfs_root), name);
  return state && !state->disk.empty() ? raw_device_path(state->disk) : std::string();
}

}  // namespace platform
