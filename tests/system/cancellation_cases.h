// What the tests of a canceled run share: the helper programs still running, the run's progress
// lines, and a look that repeats until something has happened.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/processes.h"

namespace qmtest {

// The whole way out after a cancel, this long after the signal at most: the tool has exited.
inline constexpr std::chrono::seconds kWayOutBound{15};

// The processes that are running now (not those that have ended but wait to be reaped).
inline std::vector<pid_t> running_processes() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (process_running(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// The processes running the program at `path` (its canonical path).
inline std::vector<pid_t> processes_of(const std::string& path) {
  std::vector<pid_t> found;
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return found;
  for (pid_t pid : running_processes()) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) found.push_back(pid);
  }
  return found;
}

inline std::vector<pid_t> diskutils_running() { return processes_of(tool_resource_dir() + "/diskutil"); }

inline bool is_progress_line(const std::string& line) { return line.rfind("PROGRESS,", 0) == 0; }

// Looks every 20 ms until `met` answers true, at most for `limit` (a bound that only a fault
// reaches); its last answer. For looks too dear to repeat every millisecond (wait_for.h).
inline bool wait_until(const std::function<bool()>& met, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (met()) return true;
    if (std::chrono::steady_clock::now() >= until) return met();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qmtest
