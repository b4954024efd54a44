// What the system says about the file system that holds a path, in the terms of the original
// platform's file-system statistics: where it is mounted, who mounted it, and whether it is
// local, read-only or on the network. Linux keeps no owner for a kernel mount (only root can
// make one); a FUSE mount records its user in the option user_id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/sys/mount_table.h"

namespace platform::sys {

struct MountFacts {
  static constexpr uint32_t unknown_owner = UINT32_MAX;

  std::string mount_point;
  std::string fs_type;
  uint32_t owner = unknown_owner;  // 0 for a kernel mount; a FUSE mount's user_id
  // On a block device of this machine: a block-device mount, or a FUSE mount that root made of a
  // block device (its source names the device).
  bool local = false;
  bool read_only = false;
  bool network = false;  // a network file system (nfs, cifs, sshfs, ...)
};

// The facts of a mount-table entry. `is_block_device` says whether an absolute path is a block
// device; stat by default.
MountFacts mount_facts(const mount_entry& mount,
                       const std::function<bool(const std::string& path)>& is_block_device = {});

// The facts of the file system that holds `path` (its topmost mount); false with ec set when the
// path or its mount cannot be found.
bool mount_facts_of(const char* path, MountFacts& out, std::error_code& ec, const char* mountinfo = default_mountinfo);

}  // namespace platform::sys
