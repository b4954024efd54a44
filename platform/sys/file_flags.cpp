#include "platform/sys/file_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/finder_info.h"
#include "platform/unique_descriptor.h"

namespace platform::sys {
namespace {


bool carries_attributes(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Opening a regular file or folder this way has no side effects: no following, no blocking,
// nothing inherited by programs started later.
int open_for_attributes(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }

uint32_t word_of_attributes(int attributes) {
  uint32_t word = 0;
  if (attributes & FS_NODUMP_FL) word |= file_flag_no_dump;
  if (attributes & FS_IMMUTABLE_FL) word |= file_flag_system_immutable;
  return word;
}

int attributes_with_word(int attributes, uint32_t word) {
  attributes &= ~(FS_NODUMP_FL | FS_IMMUTABLE_FL);
  if (word & file_flag_no_dump) attributes |= FS_NODUMP_FL;
  if (word & file_flag_system_immutable) attributes |= FS_IMMUTABLE_FL;
  return attributes;
}

}  // namespace

bool file_flags_of(const char* path, uint32_t& flags) {
  struct stat status {};
  if (lstat(path, &status) != 0) return false;
  flags = 0;
  if (carries_attributes(status.st_mode)) {
    UniqueDescriptor fd(open_for_attributes(path));
    int attributes = 0;
    if (fd.get() >= 0 && ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0) flags |= word_of_attributes(attributes);
  }
  if (finder_info_hidden(path)) flags |= file_flag_hidden;
  return true;
}

int set_file_flags(const char* path, uint32_t flags) {
  if (flags & ~supported_file_flags) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct stat status {};
  if (lstat(path, &status) != 0) return -1;
  bool want_hidden = (flags & file_flag_hidden) != 0;
  bool hidden_changes = finder_info_hidden(path) != want_hidden;

  if (!carries_attributes(status.st_mode)) {
    if (flags & (file_flag_no_dump | file_flag_system_immutable)) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return hidden_changes ? set_finder_info_hidden(path, want_hidden) : 0;
  }

  UniqueDescriptor fd(open_for_attributes(path));
  if (fd.get() < 0) return -1;
  int attributes = 0;
  bool have_attributes = ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0;
  if (!have_attributes && (flags & (file_flag_no_dump | file_flag_system_immutable))) {
    if (errno == ENOTTY || errno == EINVAL) errno = EOPNOTSUPP;
    return -1;
  }
  int wanted = attributes_with_word(attributes, flags);
  if (hidden_changes) {
    // An immutable object refuses attribute changes: lift the flag first, set it last.
    int original = attributes;
    if (attributes & FS_IMMUTABLE_FL) {
      int lifted = attributes & ~FS_IMMUTABLE_FL;
      if (ioctl(fd.get(), FS_IOC_SETFLAGS, &lifted) != 0) return -1;
      attributes = lifted;
    }
    if (set_finder_info_hidden(path, want_hidden) != 0) {
      int saved = errno;
      if (attributes != original) ioctl(fd.get(), FS_IOC_SETFLAGS, &original);
      errno = saved;
      return -1;
    }
  }
  if (have_attributes && wanted != attributes && ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0) return -1;
  return 0;
}

}  // namespace platform::sys
