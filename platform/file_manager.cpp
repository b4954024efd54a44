#include "platform/file_manager.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/copy_file.h"

namespace platform::file_manager {
namespace {

constexpr int kOpenFolders = 16;

// Removes a tree that a failed copy made. Folders are opened to the owner first: a folder that
// the copy finished carries its source's mode, which may forbid removing its entries.
void remove_copied_tree(const char* path) {
  nftw(path, [](const char* entry, const struct stat* status, int type, FTW*) {
    if (type == FTW_D) chmod(entry, (status->st_mode & 07777) | S_IRWXU);
    return 0;
  }, kOpenFolders, FTW_PHYS);
  nftw(path, [](const char* entry, const struct stat*, int type, FTW*) {
    if (type == FTW_DP) {
      rmdir(entry);
    } else {
      unlink(entry);
    }
    return 0;
  }, kOpenFolders, FTW_PHYS | FTW_DEPTH);
}

}  // namespace

int move_item(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems that do not know the no-replace flag (some FUSE ones) refuse it with EINVAL;
  // for them, look first. A move still fails when the source is missing (ENOENT from rename).
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copy_item(const std::string& from, const std::string& to) {
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return EEXIST;
  const sys::copyfile_flags_t everything = sys::copyfile_data | sys::copyfile_stat | sys::copyfile_xattr |
                                           sys::copyfile_acl | sys::copyfile_recursive |
                                           sys::copyfile_nofollow_src | sys::copyfile_nofollow_dst;
  if (sys::copyfile(from.c_str(), to.c_str(), nullptr, everything) == 0) return 0;
  const int err = errno;
  remove_copied_tree(to.c_str());
  return err;
}

}  // namespace platform::file_manager
