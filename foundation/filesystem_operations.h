// Questions about files and directories by path. Every operation reports failure through a
// std::error_code (the errno in the system category unless said otherwise) and clears it on
// success; the throwing forms raise filesystem_error. Names read from the file system come back
// as their exact bytes (path::from_file_system), so the paths handed out open what they name.
#pragma once

#include <sys/types.h>

#include <system_error>

#include "foundation/file_status.h"
#include "foundation/filesystem_error.h"
#include "foundation/path.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

// stat of p. flags 0 fills only the type; any other value fills every field. On failure the type
// is unknown for EPERM and EACCES, not_found for ENOENT, none otherwise.
file_status status(const path& p, int flags, std::error_code& ec);
// The same without following a final symbolic link.
file_status symlink_status(const path& p, int flags, std::error_code& ec);

// Whether p exists: false when stat says ENOENT or ENOTDIR (a path below a file), true for any
// other failure (the object may exist but cannot be examined), with the error in ec.
bool exists(const path& p, std::error_code& ec);

// Whether both paths name the same object (device and inode); false with ec when either stat fails.
bool equivalent(const path& p1, const path& p2, std::error_code& ec);
// The same; a failure raises filesystem_error "Could not determine file equivalence".
bool equivalent(const path& p1, const path& p2);

// Whether the file name starts with "." (no system call), or the object carries the hidden flag;
// false with ec when it cannot be examined.
bool is_hidden(const path& p, std::error_code& ec);

// Whether p is a directory (not a link) on which a file system is mounted, or a mount trigger.
bool is_mount_point(const path& p, std::error_code& ec);

// The mount point of the file system that holds p; empty with ec on failure (EINVAL for an empty p).
path volume_path(const path& p, std::error_code& ec);

// Whether p is a package (a folder shown as one file); false when unknown, ec then in the generic
// category.
bool is_package(const path& p, std::error_code& ec);

// The home directory of the user, when it is an existing directory; empty with ec otherwise
// (ESRCH when no such user, ENOENT when the entry names no directory).
path home_directory(uid_t uid, std::error_code& ec);

// p with "~" expanded, made absolute against base and resolved; trailing components that do not
// exist yet are kept. On failure ec is set and the result is p.
path canonical(const path& p, const path& base, std::error_code& ec);

// p when it has a root directory or base is empty, else absolute(base) with p appended. Reads the
// current directory whenever p is relative and base is not empty: a failure raises
// filesystem_error "Could not get the current path".
path absolute(const path& p, const path& base);

// The current directory; empty with ec on failure.
path current_path(std::error_code& ec);
// The same; a failure raises filesystem_error "Could not get the current path".
path current_path();

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
