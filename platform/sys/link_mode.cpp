/*
 * Tries chmod without following links first, and consults the link's own bits only when that
 * answers EOPNOTSUPP.
 */
#include "platform/sys/link_mode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform::sys {

int set_mode_nofollow(const char* path, uint16_t mode) {
  if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP) return -1;
  struct stat status {};
  if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode) && (status.st_mode & 07777) == mode) return 0;
  // A failed lstat may have replaced errno.
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace platform::sys
