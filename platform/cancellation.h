// Cancellation of the process's run: it ends early, with its cleanup, when its caller asks it to
// stop (the termination signals) or goes away (a standard output whose reader has gone).
//
// The termination signals never interrupt anything by themselves: `install` blocks them before
// any other thread exists, so every thread inherits the block, and one thread of their own takes
// them. That thread sets the flag and makes the wake descriptor readable; every wait polls that
// descriptor beside its own (`poll`, `pause`), so a wait for a helper program or a pause ends at
// once. A call that cannot poll (the open of a FIFO, a read of a pipe) is interrupted instead:
// until the main thread has seen the cancel, the signal thread keeps sending it a signal whose
// handler does nothing, so that a blocked call fails with EINTR, and no interrupted call is
// repeated while a cancel is pending (`retry_after_interrupt`). A call that not even a signal
// ends, a request to a FUSE server that hangs, is ended by the stall breakers: when the main
// thread has not seen the cancel within a few seconds, the signal thread runs them (they end the
// server of the run's own FUSE volume that the main thread waits for).
//
// Cleanup that must run to its end (unmounting what the run mounted) runs in a
// `cleanup_section`: the cancel does not reach the thread there, and no wait in it ends early,
// except a helper program's, which is bounded from the cancel's moment all the same
// (platform/child_wait.h): a program that hangs must not keep the run for ever.
//
// A process that never calls `install` (a library's tests) still has the flag, `request` and the
// wake descriptor; nothing else changes for it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace platform::cancellation {

// Ignores SIGPIPE (a write to a pipe without a reader fails with EPIPE instead), blocks
// `signals` in the calling thread, which becomes the main thread of the run, and starts the
// thread that takes them. Call it first in main, before any other thread exists, and once. 0, or
// the errno of the step that the system refused (EALREADY for a second call): making the wake
// descriptor, ignoring SIGPIPE, the wake signal's handler, blocking the signals, starting the
// thread. After a failed start the signals are unblocked again and end the process as by default.
int install(std::initializer_list<int> signals);

// The process's cancel flag: false at start, set by a taken signal or `request`, never cleared.
std::atomic<bool>& flag();

// Cancels the run, as a taken signal does. Any thread may call it.
void request();

// When the run was canceled: the moment the first termination signal was taken (or `request`
// first called); nothing before. Waits that a cancel must not cut short at once (a cleanup
// section's) still measure their last bound from it.
std::optional<std::chrono::steady_clock::time_point> moment();

// Whether the calling thread should stop what it does: the flag is set and the thread is not in
// a cleanup section. The main thread's first true answer tells the signal thread that it has
// seen the cancel.
bool pending();

// Whether a call that failed with `err` is to be repeated: EINTR while no cancel is pending.
bool retry_after_interrupt(int err);

// A descriptor that becomes readable once the flag is set, and stays so; -1 when the process
// could not make one.
int wake_descriptor();

// poll() over `fds` and, outside a cleanup section, the wake descriptor: the number of `fds`
// that are ready, 0 after `timeout_ms` (-1: no limit), or -1 with errno: ECANCELED once a cancel
// is pending (also when it was before the call), otherwise poll's (EINTR included).
int poll(pollfd* fds, nfds_t count, int timeout_ms);

// Waits for `duration`, or less when a cancel comes first: false then.
bool pause(std::chrono::milliseconds duration);

// Within its lifetime the calling thread does cleanup that the cancel must not cut short.
// Sections nest.
class cleanup_section {
 public:
  cleanup_section();
  ~cleanup_section();
  cleanup_section(const cleanup_section&) = delete;
  cleanup_section& operator=(const cleanup_section&) = delete;
};

// How long the main thread may take to see a cancel before the stall breakers run.
inline constexpr std::chrono::milliseconds stall_grace = std::chrono::seconds(3);

// Something that ends a call of the main thread that no signal ends; it is given the main
// thread's id, to look at what the thread is blocked in.
using stall_breaker = std::function<void(pid_t main_thread)>;

// Registers `breaker` under `key` (replacing one of the same key). The signal thread runs every
// registered breaker once, when the main thread, outside a cleanup section, has not seen a
// cancel within stall_grace.
void set_stall_breaker(const std::string& key, stall_breaker breaker);
void clear_stall_breaker(const std::string& key);

namespace testing {
// The flag and the moment cleared and the wake descriptor drained, so that one test process can cancel more
// than once. Only for a process in which no signal thread waits.
void reset();

// The system calls of `install`, which a test replaces to make each of them fail.
struct system_calls {
  int (*block_signals)(const sigset_t& signals, sigset_t& before);  // 0 or an errno
  int (*start_thread)(void (*body)(sigset_t), sigset_t signals);     // 0 or an errno
  int (*make_wake_descriptor)();                                     // -1 with errno on failure
};
// The calls that the process makes unless a test replaced them.
system_calls real_system_calls();
// Replaces them for the rest of the process (a test's child).
void use_system_calls(const system_calls& replacement);
// Closes the wake descriptor, as if the process had failed to make it.
void drop_wake_descriptor();
}  // namespace testing

}  // namespace platform::cancellation
