// What tests look at in other processes: whether one still runs, whether the test left children,
// and a process id that a program wrote into a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmtest {

// Whether process `pid` exists and has not ended (one whose exit is under way, or that waits to be
// reaped, has ended).
bool process_running(pid_t pid);

// Whether this process has a child, running or waiting to be reaped.
bool has_children();

// The process ids in `path`, one a line; none for a missing file.
std::vector<pid_t> read_pids(const std::string& path);

}  // namespace qmtest
