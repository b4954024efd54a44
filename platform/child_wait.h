// The waits of the launchers for a helper program: for its output and for its end, through a
// process descriptor, so that each can be polled beside the run's wake descriptor. Every wait has
// a bound: its own deadline, and once the run is canceled (platform/cancellation.h) a bound
// measured from the signal. Outside a cleanup section the cancel ends the wait at once; within
// one it ends the wait only at that bound, so a cleanup's program still runs on for a while.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace platform {

// After a cancel, a launcher's child runs on for at most this long after the signal (within a
// cleanup section, or while it ends what it started) before it is ended...
inline constexpr std::chrono::seconds canceled_child_kill_after{10};
// ...and one that is asked to end then (SIGTERM) has this long to do so before it is killed: a
// SIGKILL right behind the request would cut short its own way out (what it drops of a mount it
// abandons)...
inline constexpr std::chrono::seconds canceled_child_term_grace{2};
// ...and every wait of a launcher has ended this long after the signal, whatever the child does:
// the tool's way out must not hang on a child that not even SIGKILL ends.
inline constexpr std::chrono::seconds canceled_wait_bound{15};

enum class child_wait {
  exited,     // the child has exited (it is not reaped), or the descriptor is ready
  timed_out,  // its deadline came first
  canceled,   // the run was canceled first: at once, or within a cleanup section at `after_cancel`
};

struct wait_bound {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Whether a cancel ends the wait at once (outside a cleanup section); the caller then ends the
  // child.
  bool cancelable = true;
  // Whatever the deadline, the wait ends by this long after the cancel's moment.
  std::chrono::steady_clock::duration after_cancel = canceled_child_kill_after;
};

// Waits until `fd` is readable (or its other side has gone), within `bound`.
child_wait wait_until_readable(int fd, const wait_bound& bound);

// Waits until the child `pid` (not yet reaped) has exited, within `bound`. Nothing is reaped.
child_wait wait_for_child(pid_t pid, const wait_bound& bound);

}  // namespace platform
