// Waiting for a child process to exit through a process descriptor, so that the wait can be
// polled beside the run's wake descriptor and end when the run is canceled.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace platform {

enum class child_wait {
  exited,     // the child has exited (it is not reaped)
  timed_out,  // still running at the deadline
  canceled,   // the run was canceled first (platform/cancellation.h)
};

// Waits until the child `pid` (not yet reaped) has exited, at most until `deadline`
// (steady_clock::time_point::max(): no limit). A `cancelable` wait also ends when the run is
// canceled; the caller then ends the child. Nothing is reaped.
child_wait wait_for_child(pid_t pid, std::chrono::steady_clock::time_point deadline, bool cancelable);

}  // namespace platform
