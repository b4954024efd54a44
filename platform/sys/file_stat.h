// The status of a file-system object as the rest of the system needs it, read with statx(2):
// the classic stat fields plus what plain stat lacks on this platform (birth time, the id of
// the mount that holds the object, and the mount-root and automount attributes).
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

namespace platform::sys {

struct file_time {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

struct file_stat {
  uint64_t device = 0;  // makedev(major, minor), comparable with st_dev
  uint64_t inode = 0;
  uint32_t mode = 0;    // type and permission bits as st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t link_count = 0;
  uint64_t size = 0;
  file_time access_time;
  file_time modification_time;
  file_time change_time;
  std::optional<file_time> birth_time;  // absent when the file system does not record it
  std::optional<uint64_t> mount_id;     // the first field of /proc/self/mountinfo
  std::optional<bool> mount_root;       // the object is the root directory of its mount
  std::optional<bool> automount;        // a directory that mounts something when entered
};

enum class links { follow, no_follow };

// statx of path; never triggers an automount. On failure ec holds the errno and out is unchanged.
void stat_file(const char* path, links mode, file_stat& out, std::error_code& ec);

}  // namespace platform::sys
