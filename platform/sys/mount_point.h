// Which mounted file system a path lives on.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/sys/mount_table.h"

namespace platform::sys {

// The mount point of the mount that holds path (links followed), found through the statx mount id
// so that bind mounts and stacked mounts give the exact mount; kernels without mount ids fall
// back on the longest mount point above the resolved path on the same device. Empty with ec set
// on failure (the errno of the lookup, or ENOENT when the table lacks the mount).
std::string mount_point_of(const char* path, std::error_code& ec,
                           const char* mountinfo = default_mountinfo);

// The same lookup, answering the whole entry of the mount. False with ec set on failure.
bool mount_of(const char* path, mount_entry& out, std::error_code& ec, const char* mountinfo = default_mountinfo);

// The fallback on its own: the longest mount point above the resolved path among the mounts of
// the given device (the topmost of a stack). Inexact only where a bind mount of the same device
// lies above the path.
std::string longest_mount_above(const char* path, uint64_t device, std::error_code& ec,
                                const char* mountinfo = default_mountinfo);

}  // namespace platform::sys
