// Reaching a file by a path that someone else wrote (a name on a mounted volume, a name read from
// a file inside a bundle) so that nothing on the way leads out of the folder it is meant to stay
// in: every path is resolved below a root folder's descriptor with openat2, never by joining text.
//
//   platform::UniqueDescriptor root(platform::sys::open_root("/media/Recovery"));
//   platform::UniqueDescriptor script(platform::sys::open_checked(root.get(), "etc/rc.install", O_RDONLY,
//                                                                platform::sys::Wanted::file));
//
// Where the kernel has no openat2, or a filter refuses it (ENOSYS, EPERM), every call here fails
// with that error: there is no way back to following links by their text.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_descriptor.h"

namespace platform::sys {

// How the path below the root is resolved.
enum class Confinement {
  // As the volume's own system resolves it when it boots from it: links are followed, an
  // absolute link starts at the root, ".." stops at the root; never into another mount and never
  // through a /proc magic link.
  volume,
  // No link at all, and nothing above the root or absolute (names read from a file in a bundle).
  no_links,
  // One step of a walk through a tree (a name in a folder): no link, and never into another mount.
  tree,
};

// What a step accepts at the end of the path.
enum class Wanted { file, folder };

// The folder at `path`, a path the caller trusts (its own mount point, a path it was given), as a
// descriptor to resolve below (O_PATH); -1 with errno when it is no folder.
int open_root(const std::string& path);

// openat2 of `relative` below the folder `root` with `flags` (close-on-exec added) and, for
// O_CREAT, `mode`. An empty `relative` is the root itself. -1 with errno: EXDEV for a way out of
// the root or into another mount, ELOOP for a link where none is allowed, EAGAIN when renames
// elsewhere kept racing the lookup (it is tried a bounded number of times, and not again once
// the run is canceled).
int resolve(int root, const std::string& relative, int flags, Confinement how = Confinement::volume,
            mode_t mode = 0);

// Opens `relative` below `root` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_DIRECTORY
// for a folder) once it is known to be what is wanted: it is first reached without opening it,
// and only a regular file (a folder for Wanted::folder) is then opened, without blocking and
// checked to be the same object; the answer blocks as usual. A pipe, a socket or a device node is
// never opened: ENOTSUP; a folder where a file is wanted EISDIR, the reverse ENOTDIR.
int open_checked(int root, const std::string& relative, int flags, Wanted wanted,
                 Confinement how = Confinement::volume);

// Opens the regular file `relative` below `root` for writing its whole content anew: an existing
// file (reached as open_checked reaches it) is cut to nothing, a missing one is made with `mode`.
// A missing folder on the way is ENOENT.
int create_file(int root, const std::string& relative, mode_t mode, Confinement how = Confinement::volume);

// The folder that holds the last name of `relative` (resolved below `root`, as an O_PATH
// descriptor) and that name, for the calls that act on a name in a folder (unlinkat, mkdirat,
// renameat2, fchownat with AT_SYMLINK_NOFOLLOW): the last name itself is never followed.
struct Place {
  UniqueDescriptor folder;
  std::string name;
};
// False with errno when the folder cannot be reached, or `relative` has no last name ("", "/",
// "..": EINVAL).
bool find_place(int root, const std::string& relative, Place& place, Confinement how = Confinement::volume);

// "/proc/self/fd/<folder>/<name>": reaches the entry `name` of an open folder by a path, for the
// calls that have no form relative to a folder (a link's own extended attributes).
std::string entry_path(int folder, const std::string& name);

// "/proc/self/fd/<fd>": the open object itself by a path, wherever its name leads now, for the
// calls that take only a path (a look-up of the mount that holds a file).
std::string descriptor_path(int fd);

}  // namespace platform::sys
