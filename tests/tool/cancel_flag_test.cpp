#include "tool/cancel_flag.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/forked_child.h"

namespace {

using namespace std::chrono_literals;

// In a child of its own (the flag is never cleared): sets the cancellation up, sends itself the
// signal, and sees the flag set (it was not before) while it lives on.
TEST(CancelFlag, TerminationSignalsSetTheFlagInsteadOfEndingTheProcess) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    EXPECT_TRUE(qmtest::run_in_child([signal_number] {
      EXPECT_FALSE(cancel_flag);
      ASSERT_EQ(start_cancellation(), 0);
      kill(getpid(), signal_number);
      // Taken by the signal thread, which sets the flag a moment later.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!cancel_flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(cancel_flag);
      EXPECT_TRUE(cancel_pending());
    }));
  }
}

}  // namespace
