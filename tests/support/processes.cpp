#include "tests/support/processes.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qmtest {

namespace {

struct stat_fields {
  char state = 0;  // 0: no such process
  unsigned long flags = 0;
};

stat_fields read_stat(pid_t pid) {
  stat_fields found;
  if (pid <= 0) return found;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return found;
  // "PID (COMMAND) STATE PPID PGRP SESSION TTY TPGID FLAGS ...", where COMMAND may hold anything,
  // ")" included.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return found;
  std::istringstream fields(line.substr(close + 2));
  long skipped = 0;
  fields >> found.state >> skipped >> skipped >> skipped >> skipped >> skipped >> found.flags;
  return found;
}

}  // namespace

bool process_running(pid_t pid) {
  const stat_fields stat = read_stat(pid);
  // A process that a signal has ended is still listed, without its memory, for the moment its
  // exit takes (PF_EXITING): it runs none of its own code again.
  constexpr unsigned long exiting = 0x4;
  return stat.state != 0 && stat.state != 'Z' && stat.state != 'X' && !(stat.flags & exiting);
}

char process_state(pid_t pid) { return read_stat(pid).state; }

bool kill_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // "SigPnd:\t<hex>" (the thread's) and "ShdPnd:\t<hex>" (the group's); bit N-1 is signal N.
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
  }
  return false;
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
