// The system calls a command makes, as strace counts them (strace -c -f: the command and every
// process it starts), and the kinds of those calls that ask a file system something or change it,
// for comparing two programs that do the same work. Needs strace.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace qmtest {

// How often each call was made, by name ("newfstatat", "openat2", ...).
using SystemCallCounts = std::map<std::string, long>;

// Runs `argv` under strace -c -f. Fails the test, and answers nothing, when the command fails.
SystemCallCounts count_system_calls(const std::vector<std::string>& argv, const CommandOptions& options = {});

// A kind of call that enters a file system: its name and the calls of that kind.
struct FileSystemCallKind {
  std::string name;
  std::vector<std::string> calls;
};

// Opens, the stat family, statfs, ftruncate, owner changes, mode changes, time changes, extended
// attributes and data. fcntl, lseek and close are left out: they stay in the kernel.
const std::vector<FileSystemCallKind>& file_system_call_kinds();

// The calls of `counts` that are of kind `kind`, together.
long calls_of_kind(const SystemCallCounts& counts, const FileSystemCallKind& kind);

}  // namespace qmtest
