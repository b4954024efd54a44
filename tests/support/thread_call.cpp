#include "tests/support/thread_call.h"

#include <fstream>
#include <string>

namespace qmtest {

std::optional<long> current_system_call(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // "running", or "-1 SP PC" for a thread stopped outside a call; otherwise the call's number first.
  long number = -1;
  if (!(in >> number) || number < 0) return std::nullopt;
  return number;
}

}  // namespace qmtest
