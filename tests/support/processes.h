// What tests look at in other processes: whether one still runs, its state and pending kill,
// whether the test left children,
// and a process id that a program wrote into a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmtest {

// Whether process `pid` exists and has not ended (one whose exit is under way, or that waits to be
// reaped, has ended).
bool process_running(pid_t pid);

// The state of process `pid` as /proc/PID/stat shows it ('R', 'S', 'D', 'Z' ...); 0 when there
// is no such process.
char process_state(pid_t pid);

// Whether SIGKILL waits to be taken by process `pid` (its own or its thread group's pending
// signals): a process held in the kernel keeps it pending until it gets out.
bool kill_pending(pid_t pid);

// Whether this process has a child, running or waiting to be reaped.
bool has_children();

// The process ids in `path`, one a line; none for a missing file.
std::vector<pid_t> read_pids(const std::string& path);

}  // namespace qmtest
