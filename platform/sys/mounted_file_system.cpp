/*
 * Builds a mount's record from its table entry, then, where figures are wanted, overlays those
 * that the file system reports.
 */
#include "platform/sys/mounted_file_system.h"

#include <cerrno>

#include "platform/filesystem_kind.h"
#include "platform/sys/volume_statistics.h"

namespace platform::sys {

mounted_file_system mounted_file_system_from_table(const mount_entry& mount) {
  mounted_file_system out;
  out.kind = filesystem_kind(mount);
  out.mount_point = mount.target;
  out.read_only = mount_option(mount, "ro").has_value();
  out.ignores_ownership = out.kind == "msdos" || out.kind == "exfat" || out.kind == "ntfs";
  out.has_figures = false;
  return out;
}

bool mounted_file_system_of(const mount_entry& mount, mounted_file_system& out) {
  volume_statistics figures;
  // Both failure checks come before out is written, so a failed call leaves the caller's record as
  // it was.
  if (!volume_statistics_of(mount.target.c_str(), figures)) return false;
  if (figures.fragment_size > UINT32_MAX) {
    errno = EOVERFLOW;
    return false;
  }
  // Assigns the whole record, so it must precede the figures; the file system's own read-only
  // state then replaces the one from the options.
  out = mounted_file_system_from_table(mount);
  out.read_only = figures.read_only;
  out.block_size = static_cast<uint32_t>(figures.fragment_size);
  out.total_blocks = figures.total_blocks;
  out.available_blocks = figures.available_blocks;
  out.free_blocks = figures.free_blocks;
  out.has_figures = true;
  return true;
}

}  // namespace platform::sys
