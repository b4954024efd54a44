// Cancellation of a run: each termination signal cancels instead of ending the process, is taken
// by the signal thread whatever thread runs, and ends every kind of wait within a moment: a poll
// beside the wake descriptor, a call that cannot poll (interrupted, and not repeated), a helper
// program's run. Cleanup sections are not cut short; the stall breakers run only for a main
// thread that does not see the cancel. Each case runs in a child of its own: the set-up is once
// per process and the flag is never cleared.
#include "platform/cancellation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/process.h"
#include "platform/child_process.h"
#include "platform/sys/volume_read.h"
#include "tests/support/forked_child.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_call.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cancellation = platform::cancellation;

// Bounds for "at once" that hold on a loaded machine and under the sanitizers.
constexpr auto kPrompt = 5s;

bool install_for_test() { return cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT}) == 0; }

// Sends `signal_number` to this process once thread `tid` sleeps in one of `calls`, so that the
// signal meets that wait and not the steps before it. A thread that never gets there is named,
// and the signal goes all the same, to end what waits. When it went.
Clock::time_point signal_when_waiting(int signal_number, pid_t tid, std::initializer_list<long> calls,
                                      const char* where) {
  EXPECT_TRUE(qmtest::wait_for([&] { return qmtest::thread_waits_in(tid, calls); }))
      << "the thread never waited in " << where;
  const Clock::time_point sent = Clock::now();
  kill(getpid(), signal_number);
  return sent;
}

// The four signals as the process's mask shows them to the calling thread.
bool termination_signals_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    if (!sigismember(&mask, s)) return false;
  }
  return true;
}

TEST(Cancellation, EachTerminationSignalCancelsAWaitInAnyThreadInsteadOfEndingTheProcess) {
  for (int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    EXPECT_TRUE(qmtest::run_in_child([signal_number] {
      ASSERT_TRUE(install_for_test());
      EXPECT_FALSE(cancellation::flag());
      // A thread started afterwards inherits the block: the signal goes to the signal thread,
      // and the wait of this thread ends through the wake descriptor.
      std::atomic<pid_t> waiting{0};
      std::thread waiter([&waiting] {
        EXPECT_TRUE(termination_signals_blocked());
        waiting = gettid();
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pollfd never{ends[0], POLLIN, 0};
        const auto start = Clock::now();
        EXPECT_EQ(cancellation::poll(&never, 1, 60 * 1000), -1);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_LT(Clock::now() - start, kPrompt);
        EXPECT_TRUE(cancellation::pending());
      });
      // Nor do the threads of the volume reads, which may wait for ever on a FUSE server.
      EXPECT_EQ(platform::sys::read_volume("/", [] { return termination_signals_blocked(); }), std::optional(true));
      ASSERT_TRUE(qmtest::wait_for([&] { return waiting != 0; }));
      signal_when_waiting(signal_number, waiting, {SYS_poll, SYS_ppoll}, "its poll");
      waiter.join();
      EXPECT_TRUE(cancellation::flag());
      // A wait that starts after the cancel does not wait at all; nor does a pause.
      pollfd none{-1, 0, 0};
      EXPECT_EQ(cancellation::poll(&none, 1, 60 * 1000), -1);
      EXPECT_FALSE(cancellation::pause(60s));
    }));
  }
}

// The cancel's moment is the first signal's, and a later request leaves it: the bounds after a
// cancel are measured from it.
TEST(Cancellation, KeepsTheMomentOfTheFirstSignal) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    ASSERT_TRUE(install_for_test());
    EXPECT_EQ(cancellation::moment(), std::nullopt);
    const auto before = Clock::now();
    kill(getpid(), SIGTERM);
    while (!cancellation::flag()) std::this_thread::sleep_for(1ms);
    const auto after = Clock::now();
    const std::optional<Clock::time_point> first = cancellation::moment();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, before);
    EXPECT_LE(*first, after);
    cancellation::request();
    EXPECT_EQ(cancellation::moment(), first);
  }));
}

TEST(Cancellation, ACallThatCannotPollIsInterruptedAndNotRepeated) {
  qmtest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(install_for_test());
    const pid_t opener = gettid();
    std::atomic<bool> returned = false;
    std::thread sender([&] {
      signal_when_waiting(SIGTERM, opener, {SYS_openat, SYS_open}, "the open of the FIFO");
      // An open that goes on waiting after the signal is given a writer, so that it returns.
      if (!qmtest::wait_for([&] { return returned.load(); }, kPrompt)) {
        ADD_FAILURE() << "the open went on waiting after the cancel";
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    });
    // No writer comes: only the interruption ends the open.
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = errno;
    returned = true;
    sender.join();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_FALSE(cancellation::retry_after_interrupt(err));
    if (fd >= 0) close(fd);
  }));
}

TEST(Cancellation, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    ASSERT_TRUE(install_for_test());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }));
}

// The signals that the process blocks or ignores among the masks of a program's status lines
// ("SigBlk:\t<hex>", "SigIgn:\t<hex>"), as "blocked 15" / "ignored 13"; empty when none.
std::string own_signals_in(const std::string& status) {
  std::string found;
  for (const char* field : {"SigBlk:", "SigIgn:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) return std::string("no ") + field;
    const unsigned long long mask = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE, SIGURG}) {
      if (mask & (1ull << (s - 1)))
        found += std::string(field[3] == 'B' ? " blocked " : " ignored ") + std::to_string(s);
    }
  }
  return found;
}

// What the programs that the process starts are given: none of the signals that the process
// blocks or ignores itself is blocked or ignored in them.
TEST(Cancellation, ProgramsStartWithTheSignalsAtTheirDefaults) {
  const std::string script = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(install_for_test());
    std::string on_terminal;
    KV::Process::run("/bin/sh", {"-c", script}, on_terminal);
    struct Launcher {
      const char* name;
      std::string status;
    } launchers[] = {
        {"run_program", platform::run_program("/bin/sh", {"/bin/sh", "-c", script}).output},
        {"KV::Process::read_output", KV::Process::read_output(script)},
        {"KV::Process::run", on_terminal},
    };
    for (const Launcher& l : launchers) EXPECT_EQ(own_signals_in(l.status), "") << l.name << ": " << l.status;
  }));
}

// Helper programs: the wait ends with the cancel, the program and what it started end, and a
// canceled run starts nothing more.
TEST(Cancellation, AHelperProgramEndsWithItsFamilyWhenTheRunIsCanceled) {
  qmtest::TempDir dir;
  const std::string pid_file = dir.file("left.pid");
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(install_for_test());
    const pid_t runner = gettid();
    // The cancel comes once the program has started its own process and the run waits for it.
    Clock::time_point signalled;
    std::thread sender([&] {
      EXPECT_TRUE(qmtest::wait_for([&] { return qmtest::path_exists(pid_file); })) << "the program never started";
      signalled = signal_when_waiting(SIGTERM, runner, {SYS_poll, SYS_ppoll}, "the wait for the program");
    });
    // Leaves a process of its own in a session of its own, as a server would.
    const std::string script = "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file +
                               ".new'; mv '" + pid_file + ".new' '" + pid_file + "'; exec sleep 1000";
    std::string output;
    EXPECT_EQ(KV::Process::run("/bin/sh", {"-c", script}, output), -1);
    const Clock::time_point ended = Clock::now();
    sender.join();
    EXPECT_LT(ended - signalled, kPrompt);
    const std::vector<pid_t> left = qmtest::read_pids(pid_file);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(qmtest::process_running(left[0]));

    const auto again = Clock::now();
    EXPECT_EQ(KV::Process::run("/bin/true", {}, output), -1);
    EXPECT_LT(Clock::now() - again, kPrompt);
    const platform::program_result r = platform::run_program("/bin/sleep", {"/bin/sleep", "1000"});
    EXPECT_TRUE(r.canceled);
    EXPECT_EQ(r.status, -1);
    EXPECT_LT(Clock::now() - again, kPrompt);
  }));
}

TEST(Cancellation, ACleanupSectionIsNotCutShort) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    ASSERT_TRUE(install_for_test());
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(qmtest::wait_for([] { return cancellation::flag().load(); })) << "the signal never set the flag";
    {
      cancellation::cleanup_section cleanup;
      EXPECT_FALSE(cancellation::pending());
      const auto start = Clock::now();
      EXPECT_TRUE(cancellation::pause(300ms));
      EXPECT_GE(Clock::now() - start, 300ms);
      std::string output;
      EXPECT_EQ(KV::Process::run("/bin/sh", {"-c", "sleep 0.3; echo done"}, output), 0);
      EXPECT_EQ(output, "done\r\n");
      const platform::program_result r = platform::run_program("/bin/sh", {"/bin/sh", "-c", "sleep 0.3; exit 4"});
      EXPECT_EQ(r.status, 4);
      EXPECT_FALSE(r.canceled);
    }
    EXPECT_TRUE(cancellation::pending());
  }));
}

// The stall breakers end what not even a signal ends, and only that: a main thread that sees the
// cancel, or cleans up meanwhile, is not stalled.
TEST(Cancellation, StallBreakersRunOnlyForAMainThreadThatDoesNotSeeTheCancel) {
  struct Case {
    const char* name;
    bool looks;     // the main thread asks whether the run is canceled
    bool cleaning;  // the main thread is in a cleanup section meanwhile
    bool broken;
  } cases[] = {
      {"a main thread that never looks", false, false, true},
      {"a main thread that looks", true, false, false},
      {"a main thread that cleans up", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qmtest::run_in_child([&c] {
      ASSERT_TRUE(install_for_test());
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
      const pid_t main_thread = gettid();
      cancellation::set_stall_breaker("test", [fd = ends[1], main_thread](pid_t given) {
        EXPECT_EQ(given, main_thread);
        [[maybe_unused]] ssize_t n = write(fd, "b", 1);
      });
      cancellation::set_stall_breaker("gone", [](pid_t) { std::abort(); });
      cancellation::clear_stall_breaker("gone");
      const auto signalled = Clock::now();
      kill(getpid(), SIGTERM);
      // A breaker runs within a wake interval of the grace; one that has not run a second
      // later will not.
      const auto watch_until = signalled + cancellation::stall_grace + (c.broken ? kPrompt : 1s);
      std::optional<cancellation::cleanup_section> cleanup;
      if (c.cleaning) cleanup.emplace();
      Clock::time_point broken_at{};
      char b;
      while (Clock::now() < watch_until && broken_at == Clock::time_point{}) {
        if (c.looks) cancellation::pending();
        // Interrupted over and over while it does not look; a plain sleep does not look.
        usleep(10 * 1000);
        if (read(ends[0], &b, 1) == 1) broken_at = Clock::now();
      }
      EXPECT_EQ(broken_at != Clock::time_point{}, c.broken);
      if (c.broken) {
        EXPECT_GE(broken_at - signalled, cancellation::stall_grace);
      }
    }));
  }
}

// Every part of the set-up that the system refuses fails it with that part's error: a process
// whose cancel could do nothing must learn so. A failed thread start leaves the signals unblocked,
// so that they end the process as before instead of vanishing.
TEST(Cancellation, EachRefusedPartOfTheSetUpFailsItWithItsError) {
  using cancellation::testing::system_calls;
  const system_calls real = cancellation::testing::real_system_calls();
  system_calls no_block = real;
  no_block.block_signals = [](const sigset_t&, sigset_t&) { return EINVAL; };
  system_calls no_thread = real;
  no_thread.start_thread = [](void (*)(sigset_t), sigset_t) { return EAGAIN; };
  system_calls no_descriptor = real;
  no_descriptor.make_wake_descriptor = [] {
    errno = EMFILE;
    return -1;
  };
  struct Case {
    const char* name;
    system_calls calls;
    bool descriptor_failed_before;  // the process could not make its wake descriptor at start
    int error;
  } cases[] = {
      {"the signals cannot be blocked", no_block, false, EINVAL},
      {"the signal thread cannot start", no_thread, false, EAGAIN},
      {"no wake descriptor, at start nor now", no_descriptor, true, EMFILE},
      {"a wake descriptor missing at start is made now", real, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qmtest::run_in_child([&c] {
      cancellation::testing::use_system_calls(c.calls);
      if (c.descriptor_failed_before) cancellation::testing::drop_wake_descriptor();
      ASSERT_EQ(cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT}), c.error);
      if (c.error != 0) {
        EXPECT_FALSE(termination_signals_blocked());
        return;
      }
      ASSERT_GE(cancellation::wake_descriptor(), 0);
      // The new descriptor ends another thread's wait.
      std::thread waiter([] {
        pollfd none{-1, 0, 0};
        EXPECT_EQ(cancellation::poll(&none, 1, 60 * 1000), -1);
        EXPECT_EQ(errno, ECANCELED);
      });
      kill(getpid(), SIGTERM);
      waiter.join();
    }));
  }
}

}  // namespace
