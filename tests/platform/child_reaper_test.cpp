// Waiting for a launcher's child, ending it and reaping it, each within its bound: a child that
// ends keeps its status, one still running at its deadline is ended (asked first when the
// launcher gives it a grace, killed when it does not heed that), and one that SIGKILL does not
// end is left behind unreaped and named at level 1 while the wait returns. After a cancel, a
// cleanup's child that is asked to end at its bound gets the moment it needs to do so.
#include "platform/child_reaper.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/processes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound for "at once" that holds on a loaded machine and under the sanitizers.
constexpr auto kPrompt = 5s;

pid_t start_script(const std::string& script) {
  std::string sh = "/bin/sh", c = "-c", text = script;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp) == 0 ? pid : -1;
}

TEST(ChildReaper, ReapsAChildThatEndsAndEndsOneStillRunningAtItsDeadline) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds term_grace;
    platform::child_wait waited;
    int exit_status;  // -1: ended by `signal_number`
    int signal_number;
    std::chrono::milliseconds at_least;  // it takes no less
  };
  const Case cases[] = {
      {"ends by itself: its own status", "exit 3", 60s, 0ms, platform::child_wait::exited, 3, 0, 0ms},
      {"still running at its deadline: killed at once", "exec sleep 100", 300ms, 0ms, platform::child_wait::timed_out,
       -1, SIGKILL, 300ms},
      {"asked first: it ends within its grace", "exec sleep 100", 300ms, 60s, platform::child_wait::timed_out, -1,
       SIGTERM, 300ms},
      {"asked but it does not heed that: killed after its grace", "trap '' TERM; exec sleep 100", 300ms, 500ms,
       platform::child_wait::timed_out, -1, SIGKILL, 800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start_script(c.script);
    ASSERT_GT(pid, 0);
    const auto start = Clock::now();
    const platform::child_end end = platform::wait_and_reap(pid, "/bin/sh", start + c.limit, {c.term_grace});
    const auto took = Clock::now() - start;
    EXPECT_EQ(end.waited, c.waited);
    ASSERT_TRUE(end.reaped);
    EXPECT_EQ(end.error, 0);
    if (c.exit_status >= 0) {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == c.exit_status) << end.status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == c.signal_number) << end.status;
    }
    EXPECT_EQ(qmtest::process_state(pid), 0) << "not reaped";
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + kPrompt);
  }
}

// A child held in the kernel, as one blocked in a request that its file-system server never
// answers: the signals reach nothing.
int held_in_the_kernel(pid_t, int) { return 0; }

TEST(ChildReaper, AChildThatSigkillDoesNotEndIsLeftBehindAndNamed) {
  const pid_t pid = start_script("exec sleep 100");
  ASSERT_GT(pid, 0);
  qmtest::LogCapture log(1);
  const auto start = Clock::now();
  const platform::child_end end =
      platform::end_and_reap(pid, "/bin/sleep", platform::child_wait::timed_out, {1s, held_in_the_kernel});
  const auto took = Clock::now() - start;
  EXPECT_FALSE(end.reaped);
  EXPECT_EQ(end.waited, platform::child_wait::timed_out);
  // Its grace, then the wait after the kill.
  EXPECT_GE(took, 1s + platform::killed_child_wait);
  EXPECT_LT(took, 1s + platform::killed_child_wait + kPrompt);
  EXPECT_EQ(log.text(), "[1] /bin/sleep (process " + std::to_string(pid) +
                            ") did not end after SIGKILL and was left running unreaped\n");
  EXPECT_TRUE(qmtest::process_running(pid));
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// A cleanup's child runs on after the cancel until its bound; there it is asked to end, and one
// that ends at once (as diskutil does what it must before it exits) ends by itself, with its own
// status, not by a SIGKILL right behind the request.
TEST(ChildReaper, InACleanupSectionACanceledChildAskedAtItsBoundEndsByItself) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    platform::cancellation::cleanup_section cleanup;
    const pid_t pid = start_script("trap 'exit 7' TERM; while :; do sleep 0.05; done");
    ASSERT_GT(pid, 0);
    platform::cancellation::request();
    const platform::child_end end =
        platform::wait_and_reap(pid, "/bin/sh", Clock::time_point::max(), {std::chrono::seconds(10)});
    EXPECT_EQ(end.waited, platform::child_wait::canceled);
    ASSERT_TRUE(end.reaped);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 7) << end.status;
    const auto took = Clock::now() - *platform::cancellation::moment();
    EXPECT_GE(took, platform::canceled_child_kill_after);
    EXPECT_LT(took, platform::canceled_child_kill_after + kPrompt);
  }));
}

}  // namespace
