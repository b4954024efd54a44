#include "platform/sys/confined_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cancellation.h"

namespace platform::sys {
namespace {

// Any rename or mount on the machine while a lookup climbs ".." makes the kernel refuse it with
// EAGAIN; renames without pause would keep a lookup that retries for ever from returning.
constexpr int raced_lookup_tries = 100;

uint64_t resolve_flags(Confinement how) {
  switch (how) {
    case Confinement::volume:
      return RESOLVE_IN_ROOT | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    case Confinement::no_links:
      return RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    case Confinement::tree:
      return RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  }
  return RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
}

// Whether the object is the kind that the step accepts; errno when it is not.
bool is_wanted(const struct stat& status, Wanted wanted) {
  if (S_ISREG(status.st_mode)) {
    if (wanted == Wanted::file) return true;
    errno = ENOTDIR;
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    if (wanted == Wanted::folder) return true;
    errno = EISDIR;
    return false;
  }
  // Opening a device node has effects of its own; a pipe or a socket would keep the tool waiting.
  errno = ENOTSUP;
  return false;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the object behind the O_PATH descriptor `path_fd` (whose status is `status`) with
// `flags`, without blocking, and makes the answer block again.
int reopen(int path_fd, const struct stat& status, int flags) {
  UniqueDescriptor fd(::open(descriptor_path(path_fd).c_str(),
                             (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return -1;
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) return -1;
  if (!same_object(status, opened)) {
    errno = ESTALE;
    return -1;
  }
  const int status_flags = fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

}  // namespace

int open_root(const std::string& path) { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

int resolve(int root, const std::string& relative, int flags, Confinement how, mode_t mode) {
  struct open_how request {};
  request.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  request.mode = (flags & O_CREAT) != 0 ? mode : 0;
  request.resolve = resolve_flags(how);
  const char* path = relative.empty() ? "." : relative.c_str();
  long fd;
  int tries = 0;
  do {
    fd = syscall(SYS_openat2, root, path, &request, sizeof request);
    // A rename elsewhere raced the lookup: it is tried again, unless the run is being canceled.
  } while (fd < 0 && errno == EAGAIN && ++tries < raced_lookup_tries && !cancellation::pending());
  return static_cast<int>(fd);
}

int open_checked(int root, const std::string& relative, int flags, Wanted wanted, Confinement how) {
  UniqueDescriptor place(resolve(root, relative, O_PATH, how));
  if (place.get() < 0) return -1;
  struct stat status {};
  if (fstat(place.get(), &status) != 0 || !is_wanted(status, wanted)) return -1;
  return reopen(place.get(), status, flags);
}

int create_file(int root, const std::string& relative, mode_t mode, Confinement how) {
  UniqueDescriptor fd(open_checked(root, relative, O_WRONLY, Wanted::file, how));
  struct stat status {};
  if (fd.get() < 0) {
    if (errno != ENOENT) return -1;
    // Missing: made here. Should something have taken its place meanwhile, a pipe without a
    // reader refuses a non-blocking open, and anything but a regular file is let go unwritten.
    fd = UniqueDescriptor(resolve(root, relative, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, how, mode));
    if (fd.get() < 0) return -1;
    if (fstat(fd.get(), &status) != 0 || !is_wanted(status, Wanted::file)) return -1;
    const int status_flags = fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return -1;
  } else if (fstat(fd.get(), &status) != 0) {
    return -1;
  }
  // Only a file with content is cut: on a served volume every truncation is a call to its server.
  if (status.st_size != 0 && ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

bool find_place(int root, const std::string& relative, Place& place, Confinement how) {
  size_t end = relative.find_last_not_of('/');
  if (end == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const size_t slash = relative.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = relative.substr(start, end + 1 - start);
  if (name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  UniqueDescriptor folder(resolve(root, relative.substr(0, start), O_PATH | O_DIRECTORY, how));
  if (folder.get() < 0) return false;
  place.folder = std::move(folder);
  place.name = std::move(name);
  return true;
}

std::string entry_path(int folder, const std::string& name) { return descriptor_path(folder) + "/" + name; }

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace platform::sys
