#include "tests/support/processes.h"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qmtest {

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "PID (COMMAND) STATE PPID PGRP SESSION TTY TPGID FLAGS ...", where COMMAND may hold anything,
  // ")" included.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  long skipped = 0;
  unsigned long flags = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
  // A process that a signal has ended is still listed, without its memory, for the moment its
  // exit takes (PF_EXITING): it runs none of its own code again.
  constexpr unsigned long exiting = 0x4;
  return state != 'Z' && state != 'X' && !(flags & exiting);
}

bool has_children() {
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return errno != ECHILD;
  }
  return true;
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
