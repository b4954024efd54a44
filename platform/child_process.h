// Runs a helper program that a stand-in needs (a file-system server, a formatter) and waits for
// it. Its output goes to an anonymous memory file rather than a pipe: a program that leaves a
// server process behind (which keeps the descriptors it inherited) would hold a pipe open and
// keep a reader waiting long after the program itself has exited.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct program_result {
  int status = -1;     // exit status (0 to 255); -1 when it could not start or was killed
  int error = 0;       // with status -1: the errno of the failed start, 0 when it was killed
  std::string output;  // standard output and standard error together, at most max_output bytes
};

// Runs `path` (no search of PATH, no shell) with `arguments` (argument 0 is the path itself),
// the process's environment with `environment` entries ("NAME=value") added or replacing
// theirs, and standard input from /dev/null. Returns once the program itself has exited.
program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {}, size_t max_output = 64 * 1024);

}  // namespace platform
