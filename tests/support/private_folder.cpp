/*
 * Finds the nearest existing level of the requested path, mounts a tmpfs over it, then recreates
 * the missing levels below it. The mount has to come before the mkdir calls, or those folders
 * would be made in the machine's own tree.
 */
#include "tests/support/private_folder.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmtest {

bool cover_folder_privately(const std::string& folder, std::string& error) {
  if (folder.empty() || folder[0] != '/') {
    error = folder + " is not an absolute path";
    return false;
  }
  // For "/x" the last slash is at 0, so at least one character is kept: the walk ends at "/", not
  // at an empty string.
  std::string covered = folder;
  struct stat st {};
  while (covered != "/" && stat(covered.c_str(), &st) != 0) covered = covered.substr(0, std::max<size_t>(covered.rfind('/'), 1));
  if (covered == "/") {
    error = "no parent of " + folder + " to cover but the root";
    return false;
  }
  if (mount("tmpfs", covered.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    error = "cannot mount a tmpfs on " + covered + ": " + std::strerror(errno);
    return false;
  }
  // The folders below the covered one, made inside the tmpfs.
  for (size_t at = covered.size(); at < folder.size();) {
    // With "/run" covered for "/run/a/b", this makes "/run/a", then the whole path once no slash
    // is left.
    at = folder.find('/', at + 1);
    const std::string next = folder.substr(0, at);
    if (mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot make " + next + ": " + std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) break;
  }
  return true;
}

}  // namespace qmtest
