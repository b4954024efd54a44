#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/cancellation.h"

namespace platform {
namespace {

bool write_all(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && cancellation::retry_after_interrupt(errno)) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Closes a descriptor that was written to; true when the writing (`written`) and the close both
// succeeded, else errno tells the first failure: a close can report a write that never reached
// the file.
bool close_after_writing(int fd, bool written) {
  const int write_error = errno;
  const bool closed = close(fd) == 0;
  if (!written) errno = write_error;
  return written && closed;
}

// The new file's data is synced before the rename when `synced`.
bool replace_at(int folder, const std::string& name, const std::string& contents, bool synced) {
  // Beside the target, so that the rename stays on one file system; hidden, so that a reader
  // listing the folder meanwhile does not take it for a file of its own.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(random() % 1000000);
    fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // A file that is replaced keeps its mode and owner: a start-up script must stay runnable.
  struct stat old;
  bool replacing = fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const bool written = fchmod(fd, replacing ? (old.st_mode & 07777) : 0644) == 0 &&
                       (!replacing || fchown(fd, old.st_uid, old.st_gid) == 0 || geteuid() != 0) &&
                       write_all(fd, contents) && (!synced || fsync(fd) == 0);
  if (close_after_writing(fd, written) && renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) return true;
  const int err = errno;
  unlinkat(folder, temporary.c_str(), 0);
  errno = err;
  return false;
}

}  // namespace

bool read_bounded_file(const std::string& path, size_t max_size, std::string& contents) {
  contents.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = read_bounded(fd, max_size, contents);
  const int err = errno;
  close(fd);
  errno = err;
  return read;
}

bool read_bounded(int fd, size_t max_size, std::string& contents) {
  contents.clear();
  // The size is not taken from fstat: a file may grow while it is read. One byte beyond the
  // ceiling is enough to know that it is too large.
  char piece[16384];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && cancellation::retry_after_interrupt(errno)) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_size - contents.size()) {
      err = EFBIG;
      break;
    }
    contents.append(piece, static_cast<size_t>(n));
  }
  if (err == 0) return true;
  contents.clear();
  errno = err;
  return false;
}

bool write_whole_file(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return close_after_writing(fd, write_all(fd, contents));
}

bool write_file_atomically(const std::string& path, const std::string& contents) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return replace_at(AT_FDCWD, path, contents, true);
  int folder = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool written = replace_at(folder, path.substr(slash + 1), contents, true);
  const int err = errno;
  close(folder);
  errno = err;
  return written;
}

bool replace_file_at(int folder, const std::string& name, const std::string& contents) {
  return replace_at(folder, name, contents, false);
}

}  // namespace platform
