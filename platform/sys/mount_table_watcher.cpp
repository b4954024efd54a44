/*
 * Keeps the last table read and compares each new reading with it, by keys that identify a mount.
 * The descriptor only signals that something changed; the changes themselves come from reading the
 * file anew by its path.
 */
#include "platform/sys/mount_table_watcher.h"

#include <fcntl.h>

#include <map>
#include <tuple>

namespace platform::sys {
namespace {

using MountKey = std::tuple<uint64_t, uint64_t, const std::string&, const std::string&, const std::string&>;

// The key refers to the entry's strings without copying them, so the entry must outlive every map
// that holds its key.
MountKey key_of(const mount_entry& m) { return MountKey(m.id, m.device, m.root, m.target, m.source); }

}  // namespace

MountTableChange diff_mount_tables(const std::vector<mount_entry>& before, const std::vector<mount_entry>& after) {
  std::map<MountKey, const mount_entry*> old_mounts, new_mounts;
  for (const auto& m : before) old_mounts.emplace(key_of(m), &m);
  for (const auto& m : after) new_mounts.emplace(key_of(m), &m);

  MountTableChange change;
  for (const auto& m : after) {
    auto it = old_mounts.find(key_of(m));
    // A remount from "rw" to "ro" keeps its key and counts as changed; a mount moved to another
    // folder has a new target, so it is reported as both appeared and went.
    if (it == old_mounts.end())
      change.appeared.push_back(m);
    else if (it->second->options != m.options || it->second->fs_type != m.fs_type)
      change.changed.push_back(m);
  }
  for (const auto& m : before)
    if (new_mounts.count(key_of(m)) == 0) change.went.push_back(m);
  return change;
}

std::unique_ptr<MountTableWatcher> MountTableWatcher::open(std::error_code& ec, const char* mountinfo) {
  // Opened before the first reading, so that a mount made between the two still marks the
  // descriptor.
  UniqueDescriptor descriptor(::open(mountinfo, O_RDONLY | O_CLOEXEC));
  if (descriptor.get() < 0) {
    ec.assign(errno, std::system_category());
    return nullptr;
  }
  std::vector<mount_entry> table = read_mount_table(ec, mountinfo);
  if (ec) return nullptr;
  return std::unique_ptr<MountTableWatcher>(new MountTableWatcher(std::move(descriptor), mountinfo, std::move(table)));
}

MountTableWatcher::MountTableWatcher(UniqueDescriptor descriptor, std::string mountinfo, std::vector<mount_entry> table)
    : descriptor_(std::move(descriptor)), mountinfo_(std::move(mountinfo)), table_(std::move(table)) {}

MountTableChange MountTableWatcher::read_changes(std::error_code& ec) {
  std::vector<mount_entry> now = read_mount_table(ec, mountinfo_.c_str());
  if (ec) return {};
  MountTableChange change = diff_mount_tables(table_, now);
  // Replaced only after a successful comparison, so changes missed by a failed read show up in the
  // next good one.
  table_ = std::move(now);
  return change;
}

}  // namespace platform::sys
