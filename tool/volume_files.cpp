#include "tool/volume_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool path_exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool remove_file_if_present(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  if (errno == EINTR && unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}
