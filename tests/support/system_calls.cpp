/*
 * Measures a command by running it under strace and parsing the summary table into a map from call
 * name to count. The kinds group those names, and a sum over one kind gives a figure that stays
 * comparable when two programs use different variants of a call, such as open and openat.
 */
#include "tests/support/system_calls.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qmtest {

SystemCallCounts count_system_calls(const std::vector<std::string>& argv, const CommandOptions& options) {
  TempDir dir;
  const std::string report = dir.file("strace.txt");
  // The table goes to a file of its own, which keeps it apart from what the command prints.
  std::vector<std::string> traced = {"strace", "-c", "-f", "-o", report};
  traced.insert(traced.end(), argv.begin(), argv.end());
  const CommandResult result = run(traced, options);
  // strace passes on the exit status of the command, so this catches a failure of either.
  if (result.status != 0) {
    ADD_FAILURE() << argv.front() << " under strace failed (" << result.status << "):\n" << result.out << result.err;
    return {};
  }
  // A table with a row per call: "% time  seconds  usecs/call  calls  [errors]  syscall", the
  // errors column empty where there were none, and a "total" row.
  SystemCallCounts counts;
  std::istringstream lines(read_file(report));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    // A row has five fields, or six with errors. The header and the dashed rules fail the test for
    // a numeric first field, and the total is dropped by its name.
    if (row.size() < 5 || row.size() > 6 || row.back() == "total" || row[0].find_first_not_of("0123456789.") != std::string::npos)
      continue;
    // The count is the fourth field in both shapes, because the errors column comes after it:
    // "40.00 0.000012 3 4 1 openat" gives 4 for openat.
    counts[row.back()] = std::stol(row[3]);
  }
  if (counts.empty()) ADD_FAILURE() << "strace counted no calls of " << argv.front();
  return counts;
}

const std::vector<FileSystemCallKind>& file_system_call_kinds() {
  static const std::vector<FileSystemCallKind> kinds = {
      {"open", {"open", "openat", "openat2", "creat"}},
      {"stat", {"stat", "lstat", "fstat", "newfstatat", "statx"}},
      {"statfs", {"statfs", "fstatfs"}},
      {"truncate", {"truncate", "ftruncate"}},
      {"owner", {"chown", "lchown", "fchown", "fchownat"}},
      {"mode", {"chmod", "fchmod", "fchmodat"}},
      {"times", {"utime", "utimes", "futimesat", "utimensat"}},
      {"xattr",
       {"listxattr", "llistxattr", "flistxattr", "getxattr", "lgetxattr", "fgetxattr", "setxattr", "lsetxattr",
        "fsetxattr", "removexattr", "lremovexattr", "fremovexattr"}},
      {"data", {"read", "write", "pread64", "pwrite64", "readv", "writev", "copy_file_range", "sendfile", "splice"}},
  };
  return kinds;
}

long calls_of_kind(const SystemCallCounts& counts, const FileSystemCallKind& kind) {
  long total = 0;
  for (const std::string& call : kind.calls) {
    auto it = counts.find(call);
    // A call that was not made has no row in the table and adds nothing.
    if (it != counts.end()) total += it->second;
  }
  return total;
}

}  // namespace qmtest
