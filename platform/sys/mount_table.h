// The table of mounted file systems of this process's mount namespace, read from
// /proc/self/mountinfo through libmount (which undoes the octal escapes, such as "\040" for a
// space in a mount point).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::sys {

struct mount_entry {
  uint64_t id = 0;         // the mount id that statx reports as stx_mnt_id
  uint64_t parent_id = 0;
  uint64_t device = 0;     // comparable with st_dev
  std::string root;        // the directory of the file system that is mounted (bind mounts)
  std::string target;      // the mount point
  std::string source;      // the device or other source ("tmpfs", "/dev/sdb1")
  std::string fs_type;     // "ext4", "tmpfs", "hfsplus"
  std::string options;     // the mount's and the file system's options, comma-separated
};

inline constexpr const char* default_mountinfo = "/proc/self/mountinfo";

// Every entry of a mountinfo-format file, in file order; empty with ec set when it cannot be read,
// or EINVAL when any of its lines is not a mountinfo line (the table is never read in part), a
// mount id with a sign among them.
// Tests pass a file of their own.
std::vector<mount_entry> read_mount_table(std::error_code& ec, const char* mountinfo = default_mountinfo);

// The entry with the given mount id; false when there is none (ec set only when reading failed).
bool find_mount_by_id(uint64_t id, mount_entry& out, std::error_code& ec,
                      const char* mountinfo = default_mountinfo);

// The value of option `name` among the entry's options (empty for an option without a value);
// nothing when the entry lacks it.
std::optional<std::string> mount_option(const mount_entry& entry, const char* name);

// Whether the entry is a FUSE mount: type "fuse" or "fuseblk", alone or with ".<subtype>".
bool is_fuse_mount(const mount_entry& entry);

}  // namespace platform::sys
