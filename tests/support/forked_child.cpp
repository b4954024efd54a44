#include "tests/support/forked_child.h"

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {
namespace {

// The failures that the running test (or, outside a test, the program) has recorded so far.
int failures_so_far() {
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  const ::testing::TestInfo* test = tests.current_test_info();
  const ::testing::TestResult& result = test != nullptr ? *test->result() : tests.ad_hoc_test_result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i) failures += result.GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// Whether child `pid` ends within `limit`; killed when it does not. It is reaped either way.
bool reaped_within(pid_t pid, std::chrono::seconds limit, int& status) {
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Without a descriptor to wait on, or a poll that works, only the plain wait is left.
  bool in_time = true;
  if (ended >= 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{ended, POLLIN, 0};
      const int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) in_time = false;
      if (n >= 0 || errno != EINTR) break;
    }
    close(ended);
  }
  if (!in_time) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return in_time;
}

}  // namespace

bool run_in_child(const std::function<void()>& body, std::chrono::seconds limit) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child is a copy of the test: failures it had before the fork are not the child's.
    const int failures_before = failures_so_far();
    int status = 0;
    try {
      body();
      status = failures_so_far() > failures_before ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in child: %s\n", e.what());
      status = 2;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  int st = 0;
  if (!reaped_within(pid, limit, st)) {
    ADD_FAILURE() << "the child did not end within " << limit.count() << " s: killed";
    return false;
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool become_unprivileged() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(nobody_gid()) == 0 && setuid(nobody_uid()) == 0 &&
         geteuid() == nobody_uid();
}

bool limit_file_size(size_t limit) {
  // Without this the first write past the limit kills the child instead of failing.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit bound = {limit, limit};
  return setrlimit(RLIMIT_FSIZE, &bound) == 0;
}

bool enter_private_mount_namespace() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace qmtest
