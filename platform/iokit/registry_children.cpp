#include <algorithm>

#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"

namespace platform::iokit {

std::vector<Entry> Registry::child_entries(const Entry& entry) const {
  std::vector<Entry> children;
  if (!entry || entry->kind() != EntryKind::whole_disk) return children;
  // What cannot be read is left out: a disk's children are an extra, read again at each look.
  std::error_code ec;
  auto path = block_device_folder(sysfs_, entry->kernel_name(), ec);
  if (!path) return children;
  std::vector<std::string> names;
  for_each_partition_name(sysfs_, *path, [&](const std::string& name) { return names.push_back(name), true; }, ec);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
  for (const auto& name : names) {
    std::error_code child_error;
    if (Entry child = partition_entry(name, *path + "/" + name, entry, child_error)) children.push_back(std::move(child));
  }
  return children;
}

}  // namespace platform::iokit
