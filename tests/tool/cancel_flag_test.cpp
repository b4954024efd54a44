#include "tool/cancel_flag.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// In a child of its own (the flag is never cleared): installs the handlers, sends itself the
// signal and exits 0 when the flag is set afterwards and was not before.
int child_status_after(int signal_number) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cancel_flag) _exit(2);
    if (!install_signal_handlers()) _exit(3);
    kill(getpid(), signal_number);  // delivered before kill returns: the only thread, not blocked
    _exit(cancel_flag ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(CancelFlag, TerminationSignalsSetTheFlagInsteadOfEndingTheProcess) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const int status = child_status_after(signal_number);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: flag not set, 2: set too early, 3: handlers not installed";
  }
}

}  // namespace
