#include "platform/sys/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_descriptor.h"

namespace platform::sys {

int open_beneath(const std::string& base, const std::string& relative, int flags) {
  // Without links on the way, ".." is the folder before it: the walk can be laid out first.
  std::vector<std::string> steps;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string step = relative.substr(at, end - at);
    at = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (steps.empty()) {
        errno = EXDEV;
        return -1;
      }
      steps.pop_back();
      continue;
    }
    steps.push_back(step);
  }
  if (steps.empty()) {
    errno = EISDIR;  // the folder itself is not below it
    return -1;
  }
  UniqueDescriptor folder(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; folder.get() >= 0 && i + 1 < steps.size(); ++i)
    folder = UniqueDescriptor(openat(folder.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  return openat(folder.get(), steps.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace platform::sys
