#include "tests/support/processes.h"

#include <fstream>

namespace qmtest {

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "PID (COMMAND) STATE ...", where COMMAND may hold anything, ")" included.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) {
    if (pid > 1) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

}  // namespace qmtest
