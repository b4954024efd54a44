#include "tests/support/thread_call.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qmtest {

std::optional<long> sleeping_call(pid_t tid) {
  // "running", "-1 SP PC" outside a call, or "NR ARG1 ... ARG6 SP PC".
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9') return std::nullopt;
  return std::strtol(first.c_str(), nullptr, 10);
}

bool thread_waits_in(pid_t tid, std::initializer_list<long> calls) {
  const std::optional<long> call = sleeping_call(tid);
  return call && std::find(calls.begin(), calls.end(), *call) != calls.end();
}

}  // namespace qmtest
