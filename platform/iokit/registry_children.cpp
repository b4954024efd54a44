#include <algorithm>

#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"

namespace platform::iokit {

std::vector<Entry> Registry::child_entries(const Entry& entry) const {
  std::vector<Entry> children;
  if (!entry || entry->kind() != EntryKind::whole_disk || !is_device_name(entry->kernel_name())) return children;
  // A disk's partitions are the folders inside its own that say which partition they are.
  auto path = sysfs_.resolve("class/block/" + entry->kernel_name());
  if (!path || !sysfs_.is_folder(*path)) return children;
  std::vector<std::string> names;
  for (auto& name : sysfs_.list(*path))
    if (is_device_name(name) && is_partition_folder(sysfs_, *path + "/" + name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
  for (const auto& name : names)
    if (Entry child = partition_entry(name, *path + "/" + name, entry)) children.push_back(std::move(child));
  return children;
}

}  // namespace platform::iokit
