/*
 * Finds the device under "/" by its number, through the link that sysfs keeps for each block
 * device.
 */
#include "tests/support/root_device.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qmtest {

std::string root_device_name() {
  struct stat st;
  if (stat("/", &st) != 0) return {};
  char target[PATH_MAX];
  const std::string link = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // readlink adds no terminating zero, so n sets the string's length.
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  // A target ending in "/vda/vda1" gives "vda1".
  return path.substr(path.rfind('/') + 1);
}

}  // namespace qmtest
