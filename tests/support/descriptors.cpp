/*
 * Counts open descriptors through /proc, and makes the next open fail by lowering the soft limit,
 * which needs no privilege to raise again.
 */
#include "tests/support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace qmtest {

int open_descriptor_count() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

DescriptorShortage::DescriptorShortage() {
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  // The lowest free number is the one the next open would take.
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  close(lowest_free);
  rlimit lowered = saved_;
  // The limit is one above the highest number allowed: with 0 to 4 in use, a limit of 5 leaves
  // none.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorShortage::~DescriptorShortage() {
  if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qmtest
