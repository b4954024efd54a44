#include "platform/iokit/system_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>

#include "platform/diskarb/volume_description.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"
#include "platform/sys/mount_point.h"

namespace platform::iokit {
namespace {

// Stacks of logical devices are a few levels deep (LVM on dm-crypt on md on partitions); a
// longer chain is a loop in a damaged tree.
constexpr size_t max_ancestors = 64;

}  // namespace

std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device) {
  const std::string link = "dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::optional<std::string> name = sysfs.link_name(link);
  if (!name || !is_kernel_name(*name)) return std::nullopt;
  return name;
}

std::vector<std::string> device_and_ancestors(const SysfsReader& sysfs, const std::string& name) {
  std::vector<std::string> found;
  std::deque<std::string> todo{name};
  while (!todo.empty() && found.size() < max_ancestors) {
    std::string next = std::move(todo.front());
    todo.pop_front();
    if (std::find(found.begin(), found.end(), next) != found.end()) continue;
    auto folder = block_device_folder(sysfs, next);
    if (!folder) continue;
    found.push_back(next);
    if (is_partition_folder(sysfs, *folder)) {
      todo.push_back(last_component(parent_path(*folder)));
      continue;
    }
    for (auto& slave : sysfs.list(*folder + "/slaves"))
      if (is_kernel_name(slave)) todo.push_back(std::move(slave));
  }
  return found;
}

std::optional<uint64_t> file_system_device(
    uint64_t device, const sys::mount_entry& mount,
    const std::function<std::optional<uint64_t>(const std::string& path)>& block_device_number) {
  if (major(device) != 0) return device;
  if (mount.source.empty() || mount.source[0] != '/') return std::nullopt;
  return block_device_number(mount.source);
}

std::vector<std::string> system_disk_names(const SysfsReader& sysfs, uint64_t root_device) {
  std::optional<std::string> name = block_device_name(sysfs, root_device);
  if (!name) return {};
  return device_and_ancestors(sysfs, *name);
}

std::vector<std::string> system_disk_names() {
  struct stat st;
  sys::mount_entry root;
  std::error_code ec;
  if (stat("/", &st) != 0 || !sys::mount_of("/", root, ec)) return {};
  // Only root can mount a file system at "/", so the device its mount names is believed.
  std::optional<uint64_t> device = file_system_device(st.st_dev, root, diskarb::block_device_number);
  if (!device) return {};
  return system_disk_names(SysfsReader("/sys"), *device);
}

}  // namespace platform::iokit
