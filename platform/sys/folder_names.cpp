#include "platform/sys/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::sys {
namespace {

// Hands every entry of the folder but "." and ".." to `take`; false with errno when the listing
// broke off.
template <typename Take>
bool list_folder(int folder, Take take) {
  const int listing_fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return false;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    close(listing_fd);
    errno = err;
    return false;
  }
  // The copy shares its position with the original: the listing starts at the beginning.
  rewinddir(listing);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    std::string name(entry->d_name);
    if (name != "." && name != "..") take(std::move(name), entry->d_type);
  }
  const int err = errno;
  closedir(listing);
  errno = err;
  return err == 0;
}

}  // namespace

bool read_folder_names(int folder, std::vector<std::string>& names) {
  return list_folder(folder, [&](std::string name, unsigned char) { names.push_back(std::move(name)); });
}

bool read_folder_entries(int folder, std::vector<folder_entry>& entries) {
  return list_folder(folder, [&](std::string name, unsigned char kind) { entries.push_back({std::move(name), kind}); });
}

}  // namespace platform::sys
