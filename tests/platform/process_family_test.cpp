// A program's family: every process that it started, found by the mark in their environment
// wherever they went (a session of their own, a daemon whose parent has gone), and ended as a
// whole, those that ignore the request to terminate included, while other families stay.
#include "platform/process_family.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs `script` in the family and answers the process ids it wrote into `pids`.
std::vector<pid_t> start_in(const platform::process_family& family, const std::string& script,
                            const std::string& pids) {
  platform::program_result r =
      platform::run_program("/bin/sh", {"/bin/sh", "-c", script}, {family.environment_entry()});
  EXPECT_EQ(r.status, 0) << r.output;
  return qmtest::read_pids(pids);
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(ProcessFamily, EndsEveryProcessTheProgramStartedAndNoOtherFamily) {
  qmtest::TempDir dir;
  const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  platform::process_family family, other;
  ASSERT_NE(family.environment_entry(), other.environment_entry());

  std::vector<pid_t> started = start_in(
      family,
      // A session of its own; a daemon whose parent has ended; one that ignores termination, which
      // names itself once it does (the program may end before that).
      "setsid sleep 100000" + quiet + " & echo $! >> " + ours + "\n" +
          "(sleep 100000" + quiet + " & echo $! >> " + ours + ")\n" +
          "sh -c 'trap \"\" TERM; echo $$ >> " + ours + "; exec sleep 100000'" + quiet + " &\n",
      ours);
  const std::vector<pid_t> outsider = start_in(other, "sleep 100000" + quiet + " & echo $! > " + theirs, theirs);
  const auto named = std::chrono::steady_clock::now() + 60s;
  while (started.size() < 3 && std::chrono::steady_clock::now() < named) {
    std::this_thread::sleep_for(10ms);
    started = qmtest::read_pids(ours);
  }
  ASSERT_EQ(started.size(), 3u);
  ASSERT_EQ(outsider.size(), 1u);
  // A member in the middle of its exec shows no environment for a moment: look until it has one.
  // What is checked is the look that found them all, not a later one that may meet another exec.
  std::vector<pid_t> members, outsiders;
  const auto seen = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    members = sorted(family.members());
    outsiders = other.members();
    if ((members == sorted(started) && outsiders == outsider) || std::chrono::steady_clock::now() >= seen) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(members, sorted(started));
  EXPECT_EQ(outsiders, outsider);

  // The member that ignores the request to terminate is killed once the grace has passed: not
  // before it, and long before the limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(family.end(300ms, 120s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 60s);
  for (pid_t pid : started) EXPECT_FALSE(qmtest::process_running(pid)) << pid;
  EXPECT_TRUE(family.members().empty());
  EXPECT_TRUE(qmtest::process_running(outsider[0]));

  EXPECT_TRUE(other.end());
  EXPECT_FALSE(qmtest::process_running(outsider[0]));
}

// A program that starts a process and ends at once, as a server that fails while starting does:
// its child may still be in the middle of its exec, without an environment to show for a moment,
// when the family is ended. Run many times, since the moment is short.
TEST(ProcessFamily, AChildStillInItsExecIsEndedToo) {
  qmtest::TempDir dir;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    platform::process_family family;
    const std::string pids = dir.file("run " + std::to_string(run));
    platform::program_result r = platform::run_program(
        "/bin/sh", {"/bin/sh", "-c", "setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > '" + pids + "'; exit 1"},
        {family.environment_entry()});
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(family.end());
    const std::vector<pid_t> started = qmtest::read_pids(pids);
    ASSERT_EQ(started.size(), 1u);
    if (qmtest::process_running(started[0])) {
      kill(started[0], SIGKILL);
      ADD_FAILURE() << "left running: " << started[0];
    }
  }
}

TEST(ProcessFamily, AnEmptyFamilyEndsAtOnce) {
  platform::process_family family;
  EXPECT_TRUE(family.members().empty());
  // At once: one look at the processes, never the grace.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(family.end(120s, 120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
