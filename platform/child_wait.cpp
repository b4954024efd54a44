#include "platform/child_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/cancellation.h"
#include "platform/poll_timeout.h"
#include "platform/unique_descriptor.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a child is looked at where the kernel gives no process descriptor.
constexpr auto look_interval = std::chrono::milliseconds(20);

// The end of the wait as far as it is known now: the deadline, or the bound after a cancel when
// that comes first (`by_cancel`).
Clock::time_point end_of(const wait_bound& bound, bool& by_cancel) {
  const std::optional<Clock::time_point> canceled_at = cancellation::moment();
  by_cancel = canceled_at && *canceled_at + bound.after_cancel < bound.deadline;
  return by_cancel ? *canceled_at + bound.after_cancel : bound.deadline;
}

// Polls `fd` (none: -1, then `ready` is asked every look_interval) within `bound`.
child_wait wait(int fd, const std::function<bool()>& ready, const wait_bound& bound) {
  for (;;) {
    if (bound.cancelable && cancellation::pending()) return child_wait::canceled;
    bool by_cancel = false;
    const Clock::duration left = end_of(bound, by_cancel) - Clock::now();
    // Until the cancel has come, its wake descriptor ends the poll, so that a wait within a
    // cleanup section takes up the bound measured from it.
    const int wake = cancellation::moment() ? -1 : cancellation::wake_descriptor();
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int timeout = fd >= 0 ? poll_timeout(left) : poll_timeout(left, look_interval);
    const int n = ::poll(p, 2, timeout);
    if (n > 0 && p[0].revents != 0) return child_wait::exited;
    if (fd < 0 && ready()) return child_wait::exited;
    if (n < 0 && errno != EINTR) return child_wait::timed_out;
    if (left <= Clock::duration::zero()) return by_cancel ? child_wait::canceled : child_wait::timed_out;
  }
}

}  // namespace

child_wait wait_until_readable(int fd, const wait_bound& bound) {
  return wait(fd, [] { return false; }, bound);
}

child_wait wait_for_child(pid_t pid, const wait_bound& bound) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return wait(process.get(), [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }, bound);
}

}  // namespace platform
