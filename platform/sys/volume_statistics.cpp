/*
 * Asks statvfs about the volume of a path and copies the answer field by field; out is written
 * only after the call succeeded, so a failure leaves the caller's values untouched.
 */
#include "platform/sys/volume_statistics.h"

#include <sys/statvfs.h>

namespace platform::sys {

bool volume_statistics_of(const char* path, volume_statistics& out) {
  struct statvfs info {};
  if (statvfs(path, &info) != 0) return false;
  out.fragment_size = info.f_frsize;
  out.total_blocks = info.f_blocks;
  out.available_blocks = info.f_bavail;
  out.free_blocks = info.f_bfree;
  out.total_files = info.f_files;
  out.free_files = info.f_ffree;
  out.filesystem_id = info.f_fsid;
  out.read_only = (info.f_flag & ST_RDONLY) != 0;
  return true;
}

}  // namespace platform::sys
