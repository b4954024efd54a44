/*
 * Reaches files on a mounted volume by resolving relative paths from one root descriptor, and
 * reports the outcome as a bool, an errno value or a list. A Volume holds that root together with
 * a second descriptor for syncing; callers pass the root to the free functions and call write_out
 * after their writes to learn whether these reached the device.
 */
#include "tool/volume_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/path_string.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/folder_names.h"
#include "platform/sys/volume_writes.h"

namespace sys = platform::sys;

// Members are initialized in declaration order, so root is already open when writes is derived
// from it.
Volume::Volume(const std::string& mount_point_)
    : mount_point(mount_point_), root(sys::open_root(mount_point_)), writes(sys::open_volume_writes(root.get())) {}

int Volume::write_out() const {
  int done;
  do {
    done = sys::finish_volume_writes(writes.get());
  } while (done != 0 && platform::cancellation::retry_after_interrupt(errno));
  return done == 0 ? 0 : errno;
}

std::string Volume::shown(const std::string& relative) const {
  if (!mount_point.empty() && mount_point.back() == '/') return mount_point + relative;
  return mount_point + "/" + relative;
}

void log_file_failure(LogContext* context, const std::string& relative, int err) {
  LogContext::print(context, 1, "%s: %s", relative.c_str(), std::strerror(err));
}

bool exists_at(int root, const std::string& relative) {
  // O_PATH finds the entry without opening it for reading, so read permission on the file itself
  // is not needed.
  platform::UniqueDescriptor fd(sys::resolve(root, relative, O_PATH));
  return fd.get() >= 0;
}

bool is_folder_at(int root, const std::string& relative) {
  platform::UniqueDescriptor fd(sys::resolve(root, relative, O_PATH | O_DIRECTORY));
  return fd.get() >= 0;
}

int remove_file_at(int root, const std::string& relative) {
  sys::Place place;
  // A missing parent folder, or a parent that is not a folder, also means that nothing is left to
  // remove.
  if (!sys::find_place(root, relative, place)) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  int rc = unlinkat(place.folder.get(), place.name.c_str(), 0);
  if (rc != 0 && platform::cancellation::retry_after_interrupt(errno))
    rc = unlinkat(place.folder.get(), place.name.c_str(), 0);
  return rc == 0 || errno == ENOENT ? 0 : errno;
}

int write_file_at(int root, const std::string& relative, const void* contents, size_t size) {
  platform::UniqueDescriptor fd(sys::create_file(root, relative, 0644));
  if (fd.get() < 0) return errno;
  const char* bytes = static_cast<const char*>(contents);
  // A write may take fewer bytes than asked: of 10 bytes with 6 taken, the next round sends 4 from
  // offset 6.
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd.get(), bytes + done, size - done);
    if (n < 0 && platform::cancellation::retry_after_interrupt(errno)) continue;
    // A zero return sets no errno, so EIO is reported for it.
    if (n <= 0) return n == 0 ? EIO : errno;
    done += static_cast<size_t>(n);
  }
  // A close can report a write that never reached the file.
  return close(fd.release()) == 0 ? 0 : errno;
}

std::string path_in(std::string folder, const std::string& name) {
  korvane::path_string::append(folder, name, korvane::path_style::posix);
  return folder;
}

std::vector<std::string> root_names(int root) {
  std::vector<std::string> names;
  const platform::UniqueDescriptor listing(sys::open_checked(root, "", O_RDONLY | O_DIRECTORY, sys::Wanted::folder));
  if (listing.get() >= 0) sys::read_folder_names(listing.get(), names);
  return names;
}
