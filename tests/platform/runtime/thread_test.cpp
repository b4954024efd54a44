#include "platform/runtime/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/condition_lock.h"
#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/testing.h"
#include "tests/support/test_name.h"
#include "tests/support/thread_call.h"
#include "tests/support/wait_for.h"
#include "tests/platform/runtime/runtime_fixture.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClockMode;

struct NameCase {
  std::string what;
  std::string name;
  std::string kernel_name;
};

class KernelThreadNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(KernelThreadNameTest, KeepsWhatLinuxKeepsWithoutCuttingACharacter) {
  EXPECT_EQ(kernel_thread_name(GetParam().name), GetParam().kernel_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelThreadNameTest,
    ::testing::Values(NameCase{"short", "kv.dm.SMART", "kv.dm.SMART"},
                      NameCase{"fifteen bytes", "123456789012345", "123456789012345"},
                      NameCase{"queue label", "kv.dm.diskeventprocessor", "kv.dm.diskevent"},
                      NameCase{"monitor", "kv.dm.diskeventmonitor", "kv.dm.diskevent"},
                      NameCase{"two-byte character across the cut", "12345678901234\xC3\xA9", "12345678901234"},
                      NameCase{"three-byte character across the cut", "1234567890123\xE2\x82\xAC", "1234567890123"},
                      NameCase{"character ending at the cut", "1234567890123\xC3\xA9xyz", "1234567890123\xC3\xA9"}),
    [](const auto& info) { return qmtest::test_name_of(info.param.what); });

using ThreadTest = qmtest::RuntimeTest;

std::string kernel_name_of_this_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(ThreadTest, AThreadCarriesItsWholeNameAndTheKernelTheFirstFifteenBytes) {
  std::string whole, kernel;
  bool main = true;
  auto thread = start_thread("kv.dm.diskeventmonitor", [&] {
    whole = current_thread_name();
    kernel = kernel_name_of_this_thread();
    main = is_main_thread();
  });
  EXPECT_EQ(thread->name(), "kv.dm.diskeventmonitor");
  thread->wait_until_finished();
  EXPECT_TRUE(thread->finished());
  EXPECT_EQ(whole, "kv.dm.diskeventmonitor");
  EXPECT_EQ(kernel, "kv.dm.diskevent");
  EXPECT_FALSE(main);
  EXPECT_TRUE(is_main_thread());
}

TEST_F(ThreadTest, ASerialQueueRunsOnAThreadNamedAfterItsLabel) {
  auto queue = dispatch::create_serial_queue("kv.dm.diskeventprocessor");
  std::string whole, kernel;
  queue->sync([&] {
    whole = current_thread_name();
    kernel = kernel_name_of_this_thread();
  });
  EXPECT_EQ(whole, "kv.dm.diskeventprocessor");
  EXPECT_EQ(kernel, "kv.dm.diskevent");
}

TEST_F(ThreadTest, WaitingForAThreadHasATimedForm) {
  dispatch::Semaphore go;
  auto thread = start_thread("slow", [&] { go.wait(); });
  EXPECT_FALSE(thread->wait_until_finished(Clock::now() + 2s));
  EXPECT_FALSE(thread->finished());
  go.signal();
  EXPECT_TRUE(thread->wait_until_finished(Clock::now() + 2s));
}

// A reset must end every thread of the runtime however it waits, and unwind it through
// ThreadStopped so that nothing after the wait runs.
TEST_F(ThreadTest, AResetStopsEveryThreadWhateverItWaitsFor) {
  std::atomic<int> went_on = 0;
  std::vector<std::shared_ptr<Thread>> threads;
  threads.push_back(start_thread("loop", [&] {
    RunLoop::current()->run();
    ++went_on;
  }));
  threads.push_back(start_thread("semaphore", [&] {
    dispatch::Semaphore never;
    never.wait();
    ++went_on;
  }));
  threads.push_back(start_thread("condition", [&] {
    ConditionLock condition(0);
    condition.lock_when_condition(1);
    ++went_on;
  }));
  threads.push_back(start_thread("polling", [&] {
    dispatch::Semaphore never;
    for (;;) never.wait_for(1s);  // a poller that never looks at anything else
  }));
  auto serial = dispatch::create_serial_queue("busy queue");
  serial->async([&] {
    dispatch::Semaphore never;
    never.wait();
    ++went_on;
  });
  serial->async([&] { ++went_on; });  // still queued: dropped
  RunLoop::main()->run_for(10s);

  testing::reset(ClockMode::fake);
  for (const auto& thread : threads) EXPECT_TRUE(thread->finished()) << thread->name();
  EXPECT_EQ(went_on, 0);

  // Threads and queues work again after the reset; a thread started now runs.
  bool ran = false;
  serial->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(start_thread("after", [] {})->wait_until_finished(Clock::now() + 1s));
}

// Whether a reset is stopping the runtime's threads: from then on, until they have all ended, the
// waits of the runtime's threads are ended.
bool reset_under_way() {
  detail::Scheduler& scheduler = detail::Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  return scheduler.stopping();
}

// Work handed over by a synchronous hop may use what the waiting thread owns: a reset must not
// unwind the waiter while that work still runs elsewhere.
TEST_F(ThreadTest, AResetUnwindsASyncHopOnlyAfterItsWorkHasEnded) {
  auto caller = dispatch::create_serial_queue("caller");
  auto callee = dispatch::create_serial_queue("callee");
  std::atomic<bool> work_started = false, work_ended = false;
  std::atomic<int> ended_when_unwound = -1;
  caller->async([&] {
    int owned_by_caller = 0;
    try {
      callee->sync([&] {
        work_started = true;
        // Busy outside the runtime when the reset comes, and for a moment after it, in which a
        // hop that did not wait for its work would unwind.
        EXPECT_TRUE(qmtest::wait_for(reset_under_way)) << "the reset never came";
        qmtest::wait_for([&] { return ended_when_unwound != -1; }, 200ms);
        owned_by_caller = 1;
        work_ended = true;
      });
    } catch (const ThreadStopped&) {
      ended_when_unwound = work_ended ? 1 : 0;
      throw;
    }
  });
  ASSERT_TRUE(qmtest::wait_for([&] { return work_started.load(); })) << "the work never began";
  testing::reset(ClockMode::fake);
  EXPECT_EQ(ended_when_unwound, 1);
}

// A thread that starts another while a reset waits for it to stop reaps, in that start, the
// threads that have finished: the reset's own list may then hold the last reference to one of
// them, and letting it go must not need the lock that the reset holds. The thread below starts
// another at exactly that moment (its wait raises ThreadStopped only once the reset waits), so
// the reaping happens during the wait every time.
TEST_F(ThreadTest, AResetEndsWhenAThreadItStopsReapsAFinishedOne) {
  dispatch::Semaphore never;
  auto stopping = start_thread("starts another as it stops", [&] {
    try {
      never.wait();
    } catch (const ThreadStopped&) {
      start_thread("too late", [] { ADD_FAILURE() << "a thread started during a reset"; });
      throw;
    }
  });
  // Finished, but not reaped: nothing has started a thread since.
  start_thread("finished", [] {})->wait_until_finished();

  // A reset that locks itself up never returns: it is named, rather than left to hang the suite.
  std::promise<void> reset_done;
  std::thread watchdog([ended = reset_done.get_future()] {
    if (ended.wait_for(60s) == std::future_status::timeout) {
      std::fprintf(stderr, "the reset did not return within 60 s\n");
      std::abort();
    }
  });
  testing::reset(ClockMode::fake);
  reset_done.set_value();
  watchdog.join();
  EXPECT_TRUE(stopping->finished());
}

TEST_F(ThreadTest, TheMainThreadIsTheOneBoundLast) {
  bool bound_elsewhere = false;
  auto other = start_thread("other", [&] {
    bind_main_thread();
    bound_elsewhere = is_main_thread();
  });
  other->wait_until_finished();
  EXPECT_TRUE(bound_elsewhere);
  EXPECT_FALSE(is_main_thread());
  bind_main_thread();
  EXPECT_TRUE(is_main_thread());
}

// A gate outside the runtime: what a call to a volume that stopped answering looks like to it.
class OutsideGate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

// The kernel refuses a thread (a process out of threads or memory) or the descriptor of its run
// loop: the start fails with the kernel's error, the body is dropped unrun, and nothing of the
// thread is left to hold virtual time; once the kernel gives it, the thread starts.
TEST_F(ThreadTest, AStartThatTheKernelRefusesFailsWithItsErrorAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    testing::StartStep step;
    std::errc error;
  } cases[] = {
      {"no thread", testing::StartStep::thread, std::errc::resource_unavailable_try_again},
      {"no memory for the thread", testing::StartStep::thread, std::errc::not_enough_memory},
      {"no descriptor for its run loop", testing::StartStep::run_loop, std::errc::too_many_files_open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::refuse_starts("refused", c.step, c.error);
    auto owned = std::make_shared<int>(0);
    std::error_code error;
    EXPECT_EQ(start_thread("refused", [owned] { ++*owned; }, error), nullptr);
    EXPECT_EQ(error, std::make_error_code(c.error));
    EXPECT_EQ(owned.use_count(), 1) << "the body is kept";
    dispatch::Semaphore never;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(never.wait_for(1s));
    EXPECT_EQ(Clock::now() - start, 1s);

    testing::allow_starts();
    const std::shared_ptr<Thread> started = start_thread("refused", [owned] { ++*owned; }, error);
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(error);
    started->wait_until_finished();
    EXPECT_EQ(*owned, 1);
  }
}

TEST_F(ThreadTest, AThreadThatNothingJoinsAndThatTheKernelRefusesIsNotStarted) {
  testing::refuse_starts("kv.volume.read", testing::StartStep::thread, std::errc::resource_unavailable_try_again);
  auto owned = std::make_shared<int>(0);
  EXPECT_FALSE(start_unjoined_thread("kv.volume.read", [owned] { ++*owned; }));
  EXPECT_EQ(owned.use_count(), 1) << "the body is kept";
  dispatch::Semaphore never;
  EXPECT_FALSE(never.wait_for(1s));
  EXPECT_EQ(elapsed(), 1s);
}

TEST_F(ThreadTest, AThreadThatNothingJoinsHoldsVirtualTimeWhileItWorks) {
  // It works for a moment of real time, then signals: had it not counted, the wait would have
  // timed out at once in virtual time.
  dispatch::Semaphore done;
  ASSERT_TRUE(start_unjoined_thread("kv.volume.read", [&] {
    std::this_thread::sleep_for(50ms);
    done.signal();
  }));
  EXPECT_TRUE(done.wait_for(1s));
  EXPECT_LT(elapsed(), 1s);
}

TEST_F(ThreadTest, AResetNeitherWaitsForAThreadThatNothingJoinsNorLetsItHoldTime) {
  auto gate = std::make_shared<OutsideGate>();
  std::atomic<bool> ended = false;
  std::atomic<int> went_on = 0;
  ASSERT_TRUE(start_unjoined_thread("stuck", [gate, &ended] {
    gate->wait();
    ended = true;
  }));
  // One waiting in the runtime is ended like any thread of the runtime.
  ASSERT_TRUE(start_unjoined_thread("waiting", [&went_on] {
    dispatch::Semaphore never;
    never.wait();
    ++went_on;
  }));
  gate->wait_until_entered();

  // A reset that waits for the stuck thread would wait for ever (or give up on it after its own
  // minute): the gate opens well before, so that the reset returns and the test names the fault.
  std::promise<void> reset_done;
  std::atomic<bool> waited_for_it = false;
  std::thread watchdog([gate, &waited_for_it, returned = reset_done.get_future()] {
    if (returned.wait_for(30s) == std::future_status::ready) return;
    waited_for_it = true;
    gate->open();
  });
  const auto before = std::chrono::steady_clock::now();
  testing::reset(ClockMode::fake);
  const auto took = std::chrono::steady_clock::now() - before;
  reset_done.set_value();
  watchdog.join();
  EXPECT_FALSE(waited_for_it) << "the reset waited for the stuck thread until the gate opened";
  EXPECT_LT(took, 10s) << "the reset waited for the stuck thread";
  EXPECT_FALSE(ended);
  // Virtual time moves although the stuck thread is still busy.
  dispatch::Semaphore never;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(never.wait_for(1s));
  EXPECT_EQ(Clock::now() - start, 1s);

  gate->open();
  EXPECT_TRUE(qmtest::wait_for([&] { return ended.load(); })) << "it ends by itself once its call returns";
  EXPECT_EQ(went_on, 0);
}

TEST_F(ThreadTest, TimeMovesOnOnceAThreadThatNoLongerCountsEndsAfterItsOwnWaitCameDue) {
  // A thread that nothing joins outlives a reset and then waits in the runtime with the earliest
  // deadline: the next jump of virtual time wakes it alone. When it has ended without waiting
  // again, every thread left waits, so time goes on to the main thread's deadline.
  auto gate = std::make_shared<OutsideGate>();
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  auto past_gate = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_unjoined_thread("late", [gate, tid, past_gate] {
    *tid = gettid();
    gate->wait();
    *past_gate = true;
    dispatch::Semaphore().wait_for(1s);
  }));
  gate->wait_until_entered();
  testing::reset(ClockMode::fake);
  gate->open();
  // Past the gate and asleep: in the runtime's wait, as nothing else holds a lock it could take.
  ASSERT_TRUE(qmtest::wait_for([&] { return *past_gate && qmtest::thread_waits_in(*tid, {SYS_futex}); }));

  // Only a fault leaves the main thread's wait unended: the watchdog then ends it by hand.
  std::promise<void> waited;
  std::atomic<bool> stood_still = false;
  std::thread watchdog([&stood_still, returned = waited.get_future()] {
    if (returned.wait_for(qmtest::fault_bound) == std::future_status::ready) return;
    stood_still = true;
    testing::advance_fake_clock(std::chrono::hours(1));
  });
  const Clock::time_point start = Clock::now();
  dispatch::Semaphore never;
  EXPECT_FALSE(never.wait_for(10s));
  waited.set_value();
  watchdog.join();
  EXPECT_FALSE(stood_still) << "virtual time stood still after the late thread ended";
  EXPECT_EQ(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace platform::runtime
