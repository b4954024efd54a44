#include "platform/child_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/cancellation.h"
#include "platform/poll_timeout.h"
#include "platform/unique_descriptor.h"

namespace platform {

using Clock = std::chrono::steady_clock;

child_wait wait_for_child(pid_t pid, Clock::time_point deadline, bool cancelable) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (cancelable && cancellation::pending()) return child_wait::canceled;
    const Clock::duration left = deadline - Clock::now();
    if (process.get() >= 0) {
      pollfd p{process.get(), POLLIN, 0};
      const int timeout = poll_timeout(left);
      const int n = cancelable ? cancellation::poll(&p, 1, timeout) : ::poll(&p, 1, timeout);
      if (n > 0) return child_wait::exited;
      if (n < 0 && errno == ECANCELED) return child_wait::canceled;
      if (n < 0 && errno != EINTR) return child_wait::timed_out;
    } else {
      // Without process descriptors: look every few milliseconds.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return child_wait::exited;
      const auto interval = std::chrono::milliseconds(20);
      if (!cancelable) {
        std::this_thread::sleep_for(interval);
      } else if (!cancellation::pause(interval)) {
        return child_wait::canceled;
      }
    }
    if (left <= Clock::duration::zero()) return child_wait::timed_out;
  }
}

}  // namespace platform
