// Waiting for a launcher's child, ending it and reaping it, each within a bound. A child ends
// within moments of SIGKILL, unless it is held in the kernel: by a request that a file-system
// server took and never answers, or by a device that has died. Such a child may never end, and a
// wait for it would keep the tool for ever: it is left behind unreaped, named in the log, and the
// launcher returns.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/child_wait.h"

namespace platform {

// How long a killed child is waited for when no cancel bounds it (after its time limit).
inline constexpr std::chrono::seconds killed_child_wait{5};

struct child_ending {
  // Asked first (SIGTERM) and given this long to end what it started, then killed; zero: killed
  // at once.
  std::chrono::milliseconds term_grace{0};
  // Sends the signals (tests: one that leaves the child running, as a child held in the kernel).
  int (*send_signal)(pid_t pid, int signal_number) = ::kill;
};

struct child_end {
  child_wait waited = child_wait::exited;  // exited: it ended by itself; otherwise why it was ended
  bool reaped = false;  // false: it outlived SIGKILL by its bound, and was left behind and named
  int status = 0;       // waitpid's status, once reaped
  int error = 0;        // the errno of a failed waitpid
};

// Waits for the child `pid`, started from `program`, until `deadline` or a cancel (wait_for_child
// with the usual bound after a cancel), ends it then as `ending` says, and reaps it.
child_end wait_and_reap(pid_t pid, const std::string& program, std::chrono::steady_clock::time_point deadline,
                        const child_ending& ending);

// Ends the child now, for `why` (timed_out or canceled), and reaps it. After a cancel its grace
// ends by canceled_child_kill_after after the signal, or canceled_child_term_grace after the
// request when that comes at that bound (a cleanup's child), and it is waited for until
// canceled_wait_bound after the signal; otherwise killed after the grace and waited for
// killed_child_wait.
child_end end_and_reap(pid_t pid, const std::string& program, child_wait why, const child_ending& ending);

// Where a child left behind is named: one line, given to `report`. The foundation's log takes it
// at level 1 (foundation/log.cpp installs it); a program without that log writes it on standard
// error.
void set_left_child_report(void (*report)(const std::string& line));

}  // namespace platform
