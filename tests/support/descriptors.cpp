#include "tests/support/descriptors.h"

#include <filesystem>

namespace qmtest {

int open_descriptor_count() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace qmtest
