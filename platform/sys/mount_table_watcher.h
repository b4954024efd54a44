// Watches the table of mounted file systems of this process's mount namespace: the kernel marks
// /proc/self/mountinfo with POLLPRI (and POLLERR) whenever a mount, unmount or remount happens in
// the namespace. The watcher is a descriptor that a run loop watches plus a call that reads the
// table again and says what changed; nothing here blocks or starts a thread.
#pragma once

#include <poll.h>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/sys/mount_table.h"
#include "platform/unique_descriptor.h"

namespace platform::sys {

struct MountTableChange {
  std::vector<mount_entry> appeared;  // new mounts, in the new table's order
  std::vector<mount_entry> went;      // mounts that are gone, in the old table's order
  std::vector<mount_entry> changed;   // the same mounts with other options (a remount), as they are now

  bool empty() const { return appeared.empty() && went.empty() && changed.empty(); }
};

// What changed from `before` to `after`. A mount is the same while its id, device, root, mount
// point and source stay; the kernel reuses the id of a mount that went, so a new mount with an
// old id is still a new mount.
MountTableChange diff_mount_tables(const std::vector<mount_entry>& before, const std::vector<mount_entry>& after);

class MountTableWatcher {
 public:
  // Events to poll the descriptor for.
  static constexpr short poll_events = POLLPRI;

  // Opens `mountinfo` and reads the table once. Null with `ec` when it cannot be opened or read.
  static std::unique_ptr<MountTableWatcher> open(std::error_code& ec, const char* mountinfo = default_mountinfo);

  // Becomes ready for poll_events when the table has changed since the last poll() on it.
  int descriptor() const { return descriptor_.get(); }

  // Reads the table again: what changed since the last read (empty when nothing did). On a failed
  // read `ec` is set, nothing is reported and the last table is kept.
  MountTableChange read_changes(std::error_code& ec);

  // The table as last read.
  const std::vector<mount_entry>& table() const { return table_; }

 private:
  MountTableWatcher(UniqueDescriptor descriptor, std::string mountinfo, std::vector<mount_entry> table);

  UniqueDescriptor descriptor_;
  std::string mountinfo_;
  std::vector<mount_entry> table_;
};

}  // namespace platform::sys
