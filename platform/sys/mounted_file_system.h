// The record that the original platform keeps of one mounted file system (its statfs record), as
// the media code reads it: the kind of file system, where it is mounted, whether it takes writes
// and keeps owners, and its block counts. Linux splits these facts between the mount table (the
// type and the mount point) and the file system's own figures (statvfs).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys/mount_table.h"

namespace platform::sys {

struct mounted_file_system {
  std::string kind;         // the kind name of the mount (filesystem_kind): "hfs", "msdos", "ext3", "Unknown"
  std::string mount_point;
  bool read_only = false;
  // The volume stores no owners of its own (FAT, exFAT, NTFS): every file shows the one the
  // mount was made for, so ownership and permissions say nothing.
  bool ignores_ownership = false;
  uint32_t block_size = 0;  // the unit of the counts
  uint64_t total_blocks = 0;
  uint64_t available_blocks = 0;  // free to unprivileged users
  uint64_t free_blocks = 0;
  // False when the figures could not be read (a file system that did not answer): the record then
  // says only what the mount table does, and its counts mean nothing.
  bool has_figures = true;
};

// The record of the file system that `mount` mounts, its figures read through its mount point.
// False with errno when they cannot be read (EOVERFLOW for a block size beyond 32 bits).
bool mounted_file_system_of(const mount_entry& mount, mounted_file_system& out);

// The record of `mount` as the mount table alone gives it, without figures; touches nothing.
mounted_file_system mounted_file_system_from_table(const mount_entry& mount);

}  // namespace platform::sys
