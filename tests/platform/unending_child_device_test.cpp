// A helper program that not even SIGKILL ends: its read went to a FUSE server that took the
// request and never answers it, so once killed it stays in the kernel (state D) until the
// connection is aborted. After a cancel each launcher leaves it behind unreaped, names it at
// level 1 and returns within its bound after the signal; once the connection is aborted it ends,
// and the test reaps it. The test runs in a mount namespace of its own, each launcher in a child
// process of its own (a process takes one cancel).
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/process.h"
#include "platform/cancellation.h"
#include "platform/child_process.h"
#include "platform/child_wait.h"
#include "platform/sys/fuse_connection.h"
#include "platform/unique_descriptor.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/log_capture.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound for "at once" that holds on a loaded machine and under the sanitizers.
constexpr auto kPrompt = 5s;
// Beyond the launcher's own bound, what a loaded machine may add before the call returns.
constexpr auto kLateReturn = 3s;

// Whether `met` holds within `bound`, looked at every few milliseconds.
bool within(const std::function<bool()>& met, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (!met()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether process `pid` ends within `bound`; it is not reaped.
bool ends_within(pid_t pid, Clock::duration bound) {
  platform::UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) return false;
  pollfd p{process.get(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())) == 1;
}

// The reader that the server named in "unanswered read by PID"; -1 for anything else.
pid_t reader_in(const std::string& notice) {
  const std::string prefix = "unanswered read by ";
  if (notice.rfind(prefix, 0) != 0) return -1;
  return static_cast<pid_t>(std::atoi(notice.c_str() + prefix.size()));
}

struct Launcher {
  const char* name;
  // Reads `file` with cat through the launcher, and checks what the launcher answered.
  std::function<void(const std::string& file)> read;
  // When the launcher kills its child after a cancel.
  std::chrono::seconds kills_after;
  // The signal that ends the child: the launcher's first, which the kernel already holds as fatal.
  int ending_signal;
};

class UnendingChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("unshare");
    QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  }
};

TEST_F(UnendingChildTest, ACanceledLauncherLeavesAChildThatSigkillDoesNotEndAndReturns) {
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  const Launcher launchers[] = {
      {"KV::Process::run",
       [](const std::string& file) {
         std::string output;
         EXPECT_EQ(KV::Process::run("/bin/cat", {file}, output), -1);
       },
       platform::canceled_child_kill_after, SIGTERM},
      {"platform::run_program",
       [](const std::string& file) {
         const platform::program_result r = platform::run_program("/bin/cat", {"/bin/cat", file});
         EXPECT_TRUE(r.canceled);
         EXPECT_EQ(r.status, -1);
       },
       0s, SIGKILL},
  };
  for (const Launcher& launcher : launchers) {
    SCOPED_TRACE(launcher.name);
    qmtest::TempDir dir;
    qmtest::FuseTestMount volume(dir.file("mnt"), "unanswered-reads", {"--unanswered-reads"});
    ASSERT_TRUE(volume.ok()) << volume.error();
    const std::string file = dir.file("mnt") + "/unanswered";
    EXPECT_TRUE(qmtest::run_in_child([&] {
      ASSERT_EQ(platform::cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT}), 0);
      qmtest::LogCapture log(1);
      pid_t reader = -1;
      Clock::time_point signalled{};
      bool held = false, still_held = false;
      std::thread watcher([&] {
        // The start of cat and its open come first: a bound only a fault reaches.
        reader = reader_in(volume.next_notice(60s));
        signalled = Clock::now();
        kill(getpid(), SIGTERM);
        if (reader <= 0) return;
        held = within([&] { return qmtest::kill_pending(reader) && qmtest::process_state(reader) == 'D'; }, kPrompt);
        std::this_thread::sleep_until(signalled + launcher.kills_after + 1s);
        still_held = qmtest::process_state(reader) == 'D';
      });
      launcher.read(file);
      const auto returned = Clock::now();
      watcher.join();
      ASSERT_GT(reader, 0) << "the server took no read";
      EXPECT_TRUE(held) << "killed, and held in the kernel";
      EXPECT_TRUE(still_held) << "a second after its kill";
      EXPECT_LT(returned - signalled, platform::canceled_wait_bound + kLateReturn);
      EXPECT_NE(log.text().find("[1] /bin/cat (process " + std::to_string(reader) + ") did not end after SIGKILL"),
                std::string::npos)
          << log.text();
      EXPECT_EQ(qmtest::process_state(reader), 'D') << "left unreaped";

      std::error_code ec;
      ASSERT_TRUE(platform::sys::abort_fuse_connection(volume.device(), ec)) << ec.message();
      ASSERT_TRUE(ends_within(reader, kPrompt));
      int status = 0;
      ASSERT_EQ(waitpid(reader, &status, 0), reader);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == launcher.ending_signal) << status;
      EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
      EXPECT_EQ(errno, ECHILD);
    }));
  }
}

}  // namespace
