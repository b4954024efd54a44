#include "platform/file_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/sys/confined_path.h"
#include "platform/sys/copy_file.h"
#include "platform/sys/folder_names.h"
#include "platform/unique_descriptor.h"

namespace platform::file_manager {
namespace {

// Deeper than any tree the copy makes (it stops below 256 levels).
constexpr int kDeepestFolder = 300;

// Removes a tree that a failed copy made, by folder descriptors, never through a link or into
// another mount. Folders are opened to the owner first: a folder that the copy finished carries
// its source's mode, which may forbid removing its entries.
void remove_copied_tree(int dir, const std::string& name, int depth = 0) {
  struct stat status {};
  if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(status.st_mode) && depth < kDeepestFolder) {
    UniqueDescriptor folder(dir == AT_FDCWD && depth == 0 ? ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                                          : sys::resolve(dir, name, O_RDONLY | O_DIRECTORY, sys::Confinement::tree));
    if (folder.get() < 0) return;
    fchmod(folder.get(), (status.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    sys::read_folder_names(folder.get(), names);
    for (const std::string& entry_name : names) remove_copied_tree(folder.get(), entry_name, depth + 1);
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return;
  }
  unlinkat(dir, name.c_str(), 0);
}

}  // namespace

int move_item(const std::string& from, const std::string& to) { return move_item_at(AT_FDCWD, from, AT_FDCWD, to); }

int move_item_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems that do not know the no-replace flag (some FUSE ones) refuse it with EINVAL;
  // for them, look first. A move still fails when the source is missing (ENOENT from rename).
  struct stat existing;
  if (fstatat(to_folder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0 ? 0 : errno;
}

int copy_item(const std::string& from, const std::string& to) { return copy_item_at(from, AT_FDCWD, to); }

int copy_item_at(const std::string& from, int to_folder, const std::string& to) {
  struct stat existing;
  if (fstatat(to_folder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  const sys::copyfile_flags_t everything = sys::copyfile_data | sys::copyfile_stat | sys::copyfile_xattr |
                                           sys::copyfile_acl | sys::copyfile_recursive |
                                           sys::copyfile_nofollow_src | sys::copyfile_nofollow_dst;
  if (sys::copyfile_at({AT_FDCWD, from, from}, {to_folder, to, to}, nullptr, everything) == 0) return 0;
  const int err = errno;
  remove_copied_tree(to_folder, to);
  return err;
}

}  // namespace platform::file_manager
