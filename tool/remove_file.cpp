/*
 * Tries the unlink at most twice and judges failure by the last errno.
 */
#include "tool/remove_file.h"

#include <unistd.h>

#include <cerrno>

bool remove_file_if_present(const korvane::u8string& path) {
  if (unlink(path.c_str()) == 0) return true;
  if (errno == EINTR && unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}
