#include "platform/runtime/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/semaphore.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "platform/unique_descriptor.h"
#include "tests/platform/runtime/runtime_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_call.h"
#include "tests/support/wait_for.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClockMode;

using RunLoopTest = qmtest::RuntimeTest;

TEST_F(RunLoopTest, PostedWorkRunsInPostingOrderOnlyWhileTheLoopRuns) {
  std::vector<int> order;
  auto worker = start_thread("poster", [&] {
    for (int i = 0; i < 3; ++i) main_->post([&order, i] { order.push_back(i); });
  });
  worker->wait_until_finished();
  main_->post([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());  // nothing runs while the main thread does something else

  main_->run_for(0s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(RunLoopTest, APassRunsPostedWorkThenDueTimersAndLeavesNewWorkForTheNextPass) {
  std::vector<std::string> order;
  main_->perform_after(0s, [&] { order.push_back("timer"); });
  main_->post([&] {
    order.push_back("first");
    main_->post([&] { order.push_back("posted during the pass"); });
  });
  main_->post([&] { order.push_back("second"); });

  EXPECT_EQ(main_->run_once(Clock::now()), RunResult::handled);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "timer"}));
  EXPECT_EQ(main_->run_once(Clock::now()), RunResult::handled);
  EXPECT_EQ(order.back(), "posted during the pass");
  EXPECT_EQ(main_->run_once(Clock::now() + 1s), RunResult::timed_out);
}

TEST_F(RunLoopTest, TimersFireAtTheirTimeEarliestFirstAndEqualTimesInSchedulingOrder) {
  std::vector<std::pair<std::string, Clock::duration>> fired;
  auto note = [&](std::string what) { return [&, what] { fired.emplace_back(what, elapsed()); }; };
  main_->perform_after(250ms, note("b"));
  main_->perform_after(50ms, note("a"));
  main_->perform_after(250ms, note("c"));
  main_->perform_after(2s, note("too late"));

  EXPECT_EQ(main_->run_for(1s), RunResult::timed_out);
  EXPECT_EQ(elapsed(), 1s);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, Clock::duration>>{{"a", 50ms}, {"b", 250ms}, {"c", 250ms}}));
}

// The notifications that several updates coalesce into, and the delayed calls of the disk list,
// cancel what is pending under their owner and key and schedule again.
TEST_F(RunLoopTest, DelayedPerformsAreCancelledByOwnerAndKey) {
  int owner_a = 0, owner_b = 0;
  std::vector<std::string> fired;
  auto perform = [&](const void* owner, std::string key, Clock::duration delay) {
    return main_->perform_after(delay, [&fired, key] { fired.push_back(key); }, owner, key);
  };
  perform(&owner_a, "update", 200ms);
  perform(&owner_a, "update", 200ms);
  perform(&owner_a, "finish", 100ms);
  perform(&owner_b, "update", 200ms);
  TimerId lone = perform(nullptr, "lone", 100ms);

  EXPECT_EQ(main_->pending_delayed(&owner_a, "update"), 2u);
  EXPECT_EQ(main_->cancel_delayed(&owner_a, "update"), 2u);
  EXPECT_EQ(main_->cancel_delayed(&owner_a, "update"), 0u);
  EXPECT_TRUE(main_->cancel(lone));
  EXPECT_FALSE(main_->cancel(lone));
  main_->run_for(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"finish", "update"}));  // a's finish, b's update

  perform(&owner_a, "one", 100ms);
  perform(&owner_a, "two", 100ms);
  perform(&owner_b, "three", 100ms);
  EXPECT_EQ(main_->cancel_delayed(&owner_a), 2u);
  fired.clear();
  main_->run_for(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"three"}));
}

TEST_F(RunLoopTest, RescheduledUpdatesEndInOneCallAfterTheLastOfABurst) {
  int owner = 0;
  std::vector<Clock::duration> fired;
  // Ten updates 10 ms apart, each cancelling the pending one: one call, 0.2 s after the last.
  for (int i = 0; i < 10; ++i) {
    main_->perform_after(i * 10ms, [&] {
      main_->cancel_delayed(&owner, "coalesced");
      main_->perform_after(200ms, [&] { fired.push_back(elapsed()); }, &owner, "coalesced");
    });
  }
  main_->run_for(2s);
  EXPECT_EQ(fired, std::vector<Clock::duration>{290ms});
}

// A minute of virtual time passes in a fraction of that: a margin that no slow machine uses up.
TEST_F(RunLoopTest, WaitingInSlicesForAMinuteTakesVirtualTimeNotRealTime) {
  auto real_start = std::chrono::steady_clock::now();
  int slices = 0;
  while (elapsed() < 60s) {
    EXPECT_EQ(main_->run_for(1500ms), RunResult::timed_out);
    ++slices;
  }
  EXPECT_EQ(slices, 40);
  EXPECT_EQ(elapsed(), 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST_F(RunLoopTest, RunUntilDoneStopsAsSoonAsTheConditionHolds) {
  bool done = false;
  main_->perform_after(300ms, [&] { done = true; });
  EXPECT_TRUE(main_->run_until(Clock::now() + 2s, [&] { return done; }));
  EXPECT_EQ(elapsed(), 300ms);
  EXPECT_FALSE(main_->run_until(Clock::now() + 1s, [] { return false; }));
  EXPECT_EQ(elapsed(), 1300ms);
}

TEST_F(RunLoopTest, StopEndsTheRunInProgressOrTheNextOne) {
  main_->post([&] { main_->stop(); });
  main_->perform_after(10ms, [] { ADD_FAILURE() << "the run went on after stop"; });
  EXPECT_EQ(main_->run_for(1s), RunResult::stopped);
  EXPECT_EQ(elapsed(), 0s);

  // A stop from another thread before the run begins is not lost.
  start_thread("stopper", [&] { main_->stop(); })->wait_until_finished();
  EXPECT_EQ(main_->run(), RunResult::stopped);
}

TEST_F(RunLoopTest, OnlyTheOwningThreadRunsALoop) {
  RunResult from_elsewhere = RunResult::handled;
  start_thread("intruder", [&] { from_elsewhere = main_->run_for(1s); })->wait_until_finished();
  EXPECT_EQ(from_elsewhere, RunResult::not_owner);
  EXPECT_TRUE(main_->is_current());
  EXPECT_EQ(RunLoop::current(), main_);
}

TEST_F(RunLoopTest, WorkMayRunTheLoopAgain) {
  std::vector<int> order;
  main_->post([&] {
    order.push_back(1);
    main_->perform_after(100ms, [&] { order.push_back(3); });
    main_->run_for(500ms);  // a synchronous wait that serves the loop meanwhile
    order.push_back(4);
  });
  main_->post([&] { order.push_back(2); });
  main_->run_for(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

class DescriptorSourceTest : public RunLoopTest {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = UniqueDescriptor(fds[0]);
    write_end_ = UniqueDescriptor(fds[1]);
  }
  void write_byte() { ASSERT_EQ(write(write_end_.get(), "x", 1), 1); }
  UniqueDescriptor read_end_, write_end_;
};

TEST_F(DescriptorSourceTest, AReadyDescriptorWakesTheLoopAndItsHandlerRunsOnTheLoopsThread) {
  std::vector<short> seen;
  bool on_main = false;
  SourceId id = main_->add_descriptor_source(read_end_.get(), POLLIN, [&](short revents) {
    on_main = is_main_thread();
    seen.push_back(revents);
    char byte;
    [[maybe_unused]] ssize_t n = read(read_end_.get(), &byte, 1);
    main_->stop();
  });
  // The writer is no thread of the runtime: the loop waits for the descriptor, not for time.
  std::thread writer([&] { write_byte(); });
  EXPECT_EQ(main_->run(), RunResult::stopped);
  writer.join();
  EXPECT_EQ(seen, std::vector<short>{POLLIN});
  EXPECT_TRUE(on_main);

  EXPECT_TRUE(main_->remove_source(id));
  EXPECT_FALSE(main_->remove_source(id));
  write_byte();
  main_->run_for(1s);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DescriptorSourceTest, ASourceRemovedEarlierInAPassIsNotCalled) {
  int calls = 0;
  SourceId second = 0;
  main_->add_descriptor_source(read_end_.get(), POLLIN, [&](short) {
    ++calls;
    main_->remove_source(second);
  });
  second = main_->add_descriptor_source(read_end_.get(), POLLIN, [&](short) { ADD_FAILURE() << "removed source ran"; });
  write_byte();
  main_->run_once(Clock::now() + 1s);
  EXPECT_EQ(calls, 1);
}

// A mount namespace of the calling process's own, in which it may mount: root's, or that of a
// user namespace of its own.
bool enter_own_mount_namespace() {
  return qmtest::enter_private_mount_namespace() || unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
}

// The kernel tells of a change of the mount table (POLLPRI on /proc/self/mountinfo) to one poll()
// only, the first that looks. The mounts here are made in a forked child's own mount namespace,
// which ends with it.
TEST_F(DescriptorSourceTest, ReadinessThatTheKernelReportsOnceReachesTheHandler) {
  QM_REQUIRE(qmtest::run_in_child([] {
               if (!enter_own_mount_namespace()) _exit(1);
             }),
             "a mount namespace of its own (root, or user namespaces)");
  qmtest::TempDir dir;
  const bool handled = qmtest::run_in_child([&] {
    ASSERT_TRUE(enter_own_mount_namespace());
    // Mounts are made in real time, by a thread the runtime does not know.
    testing::reset(ClockMode::real);
    std::shared_ptr<RunLoop> loop = RunLoop::main();
    UniqueDescriptor table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(table.get(), 0);
    std::vector<short> seen;
    loop->add_descriptor_source(table.get(), POLLPRI, [&](short revents) { seen.push_back(revents); });
    auto mount_tmpfs = [&] { ASSERT_EQ(mount("none", dir.path().c_str(), "tmpfs", 0, nullptr), 0); };

    // The loop waits for its sources: the poll of that wait is the one that sees the mount.
    const pid_t looping = gettid();
    std::thread mounter([&] {
      EXPECT_TRUE(qmtest::wait_for([&] { return qmtest::thread_waits_in(looping, {SYS_poll, SYS_ppoll}); }))
          << "the loop never waited for its sources";
      mount_tmpfs();
    });
    loop->run_until(Clock::now() + 60s, [&] { return !seen.empty(); });
    mounter.join();
    ASSERT_EQ(seen.size(), 1u) << "the mount was never handled";
    EXPECT_NE(seen[0] & POLLPRI, 0);

    // A pass that ends early (its posted work stops the loop) keeps what its poll saw for the next.
    mount_tmpfs();
    loop->post([&] { loop->stop(); });
    EXPECT_EQ(loop->run_once(Clock::now() + 1s), RunResult::stopped);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(loop->run_once(Clock::now() + 1s), RunResult::handled);
    ASSERT_EQ(seen.size(), 2u) << "the second mount was never handled";
    EXPECT_NE(seen[1] & POLLPRI, 0);
  });
  EXPECT_TRUE(handled) << "the child's failures are above";
}

TEST_F(RunLoopTest, AThreadsLoopTakesWorkPostedBeforeItRuns) {
  dispatch::Semaphore ready;
  std::vector<std::string> seen;
  auto thread = start_thread("looper", [&] {
    ready.wait();
    RunLoop::current()->run();
  });
  std::shared_ptr<RunLoop> loop = thread->run_loop();
  loop->post([&] { seen.push_back(current_thread_name()); });
  loop->perform_after(100ms, [&] {
    seen.push_back("timer");
    RunLoop::current()->stop();
  });
  ready.signal();
  EXPECT_TRUE(thread->wait_until_finished(Clock::now() + 1s));
  EXPECT_EQ(seen, (std::vector<std::string>{"looper", "timer"}));

  // The loop of an ended thread drops what it is given.
  loop->post([] { ADD_FAILURE() << "work ran on an ended thread"; });
  EXPECT_EQ(loop->perform_after(0s, [] {}), 0u);
}

}  // namespace
}  // namespace platform::runtime
