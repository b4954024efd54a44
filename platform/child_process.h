// Runs a helper program that a stand-in needs (a file-system server, a formatter) and waits for
// it, up to its time limit or a cancel of the run. Its output goes to an anonymous memory file
// rather than a pipe: a program that leaves a server process behind (which keeps the descriptors
// it inherited) would hold a pipe open and keep a reader waiting long after the program itself
// has exited.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct program_result {
  int status = -1;         // exit status (0 to 255); -1 when it could not start or was killed
  int error = 0;           // with status -1: the errno of the failed start, 0 when it was killed
  bool timed_out = false;  // it was still running at its time limit, and was killed then
  bool canceled = false;   // the run was canceled while it ran, and it was killed then; or
                           // before, and it was not started (error ECANCELED)
  std::string output;      // standard output and standard error together, at most max_output bytes
};

struct program_options {
  std::vector<std::string> environment{};  // "NAME=value" entries added or replacing the process's
  size_t max_output = 64 * 1024;
  // How long the program may run. Past it the program is killed and reaped; what it started
  // itself is the caller's to end (see process_family.h). None: only a cancel ends it.
  std::optional<std::chrono::milliseconds> time_limit{};
};

// Runs `path` (no search of PATH, no shell) with `arguments` (argument 0 is the path itself),
// the process's environment with `environment` entries ("NAME=value") added or replacing
// theirs, and standard input from /dev/null. Returns once the program itself has exited, or
// has been killed because the run was canceled (platform/cancellation.h); what it started
// itself is then the caller's to end, as after its time limit. A program that not even SIGKILL
// ends is left behind unreaped and named in the log (platform/child_reaper.h): the call returns
// all the same, after a cancel by canceled_wait_bound after the signal.
program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const program_options& options);
// The same without a time limit.
program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {}, size_t max_output = 64 * 1024);

}  // namespace platform
