#include "platform/device_names.h"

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
  static const std::string prefix = "/dev/";
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  std::string name = path.substr(prefix.size());
  return is_device_name(name) ? name : std::string();
}

}  // namespace platform
