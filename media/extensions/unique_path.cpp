/*
 * Tries the path itself, then numbered names from 1 upward, probing each with lstat so that a link
 * counts whatever its target.
 */
#include "media/extensions/unique_path.h"

#include <sys/stat.h>

namespace KV {
namespace {

bool something_at(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string make_path_unique(const std::string& path) {
  if (!something_at(path)) return path;
  for (unsigned long n = 1;; ++n) {
    std::string candidate = path + " " + std::to_string(n);
    if (!something_at(candidate)) return candidate;
  }
}

}  // namespace KV
