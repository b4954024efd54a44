// Running helper programs: their status and output, and the time limit that ends a program which
// would otherwise keep its caller waiting for ever.
#include "platform/child_process.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "platform/child_wait.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsAProgramWithinItsTimeLimitOrEndsIt) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    int status;
    bool timed_out;
    std::string output;
  };
  const Case cases[] = {
      {"ends in time: its own status and output", "echo done; echo note >&2; exit 3", 10s, 3, false, "done\nnote\n"},
      {"no limit at all", "echo done", std::nullopt, 0, false, "done\n"},
      {"still running at the limit: killed, with what it said so far", "echo started; exec sleep 100", 300ms, -1, true,
       "started\n"},
      {"killed by someone else: no time-out", "kill -9 $$", 10s, -1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::program_options options;
    options.time_limit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    platform::program_result r = platform::run_program("/bin/sh", {"/bin/sh", "-c", c.script}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.output, c.output);
    // Ended at the limit: never before it, and soon after (a margin that only a fault exceeds,
    // however slow the machine). The others ended by themselves, long before any limit: a
    // launcher that sat out the limit after its program had ended would reach it.
    if (c.timed_out) {
      EXPECT_GE(took, *c.limit);
      EXPECT_LT(took, *c.limit + 60s);
    } else {
      EXPECT_LT(took, c.limit.value_or(60s));
    }
  }
}

TEST(ChildProcess, AProgramThatCannotStartIsNoTimeOut) {
  platform::program_options options;
  options.time_limit = 1s;
  platform::program_result r = platform::run_program("/no/such/program", {"/no/such/program"}, options);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_FALSE(r.timed_out);
}

// In a cleanup section a cancel does not end the program at once, but it still ends it: at its
// bound measured from the signal, which came while the wait was under way.
TEST(ChildProcess, InACleanupSectionACancelEndsTheProgramAtItsBoundAfterTheSignal) {
  qmtest::TempDir dir;
  const std::string started = dir.file("started");
  EXPECT_TRUE(qmtest::run_in_child([&] {
    platform::cancellation::cleanup_section cleanup;
    std::chrono::steady_clock::time_point signalled{};
    std::thread canceler([&] {
      while (!qmtest::path_exists(started)) std::this_thread::sleep_for(10ms);
      signalled = std::chrono::steady_clock::now();
      platform::cancellation::request();
    });
    const platform::program_result r =
        platform::run_program("/bin/sh", {"/bin/sh", "-c", "touch '" + started + "'; exec sleep 1000"});
    const auto returned = std::chrono::steady_clock::now();
    canceler.join();
    EXPECT_TRUE(r.canceled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_GE(returned - signalled, platform::canceled_child_kill_after);
    EXPECT_LT(returned - signalled, platform::canceled_child_kill_after + 5s);
  }));
}

}  // namespace
