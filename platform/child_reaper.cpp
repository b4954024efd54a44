/*
 * Ends and reaps a child in steps, each with its own bound. A wait that sees the child exit leads
 * straight to reaping; one that runs out leads to an optional SIGTERM with a grace period, then to
 * SIGKILL and a last wait. The waits leave the child unreaped, so its pid stays valid for the
 * signals. Should the last wait run out too, the child is reported and the result says it was not
 * reaped.
 */
#include "platform/child_reaper.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<void (*)(const std::string&)> left_child_report{nullptr};

void report_left_child(pid_t pid, const std::string& program) {
  const std::string line = program + " (process " + std::to_string(pid) +
                           ") did not end after SIGKILL and was left running unreaped";
  if (auto report = left_child_report.load()) {
    report(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Call only after a wait has seen the exit, as waitpid blocks here without a bound.
child_end reap(pid_t pid, child_wait why) {
  child_end end{why, false, 0, 0};
  // The child has exited: this returns at once, interrupted or not.
  while (waitpid(pid, &end.status, 0) < 0) {
    if (errno != EINTR) {
      end.error = errno;
      return end;
    }
  }
  end.reaped = true;
  return end;
}

}  // namespace

child_end end_and_reap(pid_t pid, const std::string& program, child_wait why, const child_ending& ending) {
  // Still unreaped, so the number cannot have passed to another process.
  if (ending.term_grace.count() > 0) {
    ending.send_signal(pid, SIGTERM);
    // Not cancelable, or a cancel already pending would end the grace at once. With a 5 s grace
    // begun 10 s after a cancel, the wait ends at 12 s, not 15 s.
    const wait_bound asked{Clock::now() + ending.term_grace, false, canceled_child_kill_after + canceled_child_term_grace};
    if (wait_for_child(pid, asked) == child_wait::exited) return reap(pid, why);
  }
  ending.send_signal(pid, SIGKILL);
  // The earlier bound wins: after a kill 12 s past a cancel, this stops at 15 s rather than 17 s.
  if (wait_for_child(pid, {Clock::now() + killed_child_wait, false, canceled_wait_bound}) == child_wait::exited)
    return reap(pid, why);
  report_left_child(pid, program);
  return child_end{why, false, 0, 0};
}

child_end wait_and_reap(pid_t pid, const std::string& program, Clock::time_point deadline,
                        const child_ending& ending) {
  const child_wait waited = wait_for_child(pid, {deadline, true, canceled_child_kill_after});
  if (waited == child_wait::exited) return reap(pid, waited);
  return end_and_reap(pid, program, waited, ending);
}

void set_left_child_report(void (*report)(const std::string& line)) { left_child_report.store(report); }

}  // namespace platform
