/*
 * Looks up the effective user's entry with the reentrant getpwuid_r; a failed lookup gives an
 * empty string.
 */
#include "platform/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string home_directory() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::string();
  // The text lies in `buffer`, so it is returned as a copy.
  return found->pw_dir;
}

}  // namespace platform
