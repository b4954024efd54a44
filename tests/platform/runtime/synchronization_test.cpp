// Semaphores, once guards and condition locks: the blocking primitives of the runtime.
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/once.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/condition_lock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/platform/runtime/runtime_fixture.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using runtime::testing::ClockMode;

using SynchronizationTest = qmtest::RuntimeTest;

// The initial count of 1 plus one signal covers exactly two waits. The zero-length waits never
// move virtual time, so elapsed() shows only the 3 s of the last one.
TEST_F(SynchronizationTest, ASemaphoreCountsSignalsMadeBeforeTheWaits) {
  Semaphore semaphore(1);
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait_for(0s));
  EXPECT_TRUE(semaphore.wait_for(0s));
  EXPECT_FALSE(semaphore.wait_for(0s));
  EXPECT_FALSE(semaphore.wait(Clock::now() + 3s));
  EXPECT_EQ(elapsed(), 3s);
}

TEST_F(SynchronizationTest, EverySignalReleasesOneWaiter) {
  Semaphore semaphore;
  Semaphore released;
  for (int i = 0; i < 4; ++i) {
    global_queue()->async([&] {
      if (semaphore.wait_for(10s)) released.signal();
    });
  }
  for (int i = 0; i < 3; ++i) semaphore.signal();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(released.wait_for(5s));
  // Outlasts the workers' own 10 s limit, so the unreleased worker has given up before this wait
  // ends and the semaphores it refers to go away.
  EXPECT_FALSE(released.wait_for(20s));  // the fourth waiter timed out instead
}

TEST_F(SynchronizationTest, OnceRunsItsInitialiserOnceForConcurrentCallers) {
  Once once;
  std::atomic<int> runs = 0;
  Semaphore done;
  for (int i = 0; i < 8; ++i) {
    global_queue()->async([&] {
      once.call([&] {
        Semaphore slow;
        // Virtual time moves only once the runtime's other threads wait too, so callers already
        // running have reached the guard before the initialiser ends.
        slow.wait_for(100ms);  // the others wait for it meanwhile
        ++runs;
      });
      EXPECT_TRUE(once.done());
      done.signal();
    });
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(done.wait_for(10s));
  EXPECT_EQ(runs, 1);
}

TEST_F(SynchronizationTest, ARetryingOnceTriesAgainAfterAFailureOrAnException) {
  Once once;
  int attempts = 0;
  // The first attempt yields 1 > 1, which is false, so the guard stays open for another try.
  EXPECT_FALSE(once.call_retrying([&] { return ++attempts > 1; }));
  EXPECT_FALSE(once.done());
  EXPECT_THROW(once.call_retrying([&]() -> bool {
    ++attempts;
    throw std::runtime_error("set-up failed");
  }),
               std::runtime_error);
  // The throwing attempt also counted, so this is the third: 3 > 1 closes the guard. The next call
  // returns true without running its body, which leaves attempts at 3.
  EXPECT_TRUE(once.call_retrying([&] { return ++attempts > 1; }));
  EXPECT_TRUE(once.call_retrying([&] { return ++attempts > 1; }));
  EXPECT_EQ(attempts, 3);

  once.reset_for_testing();
  EXPECT_FALSE(once.done());
}

TEST_F(SynchronizationTest, AOnceWaiterGivesUpAtItsDeadline) {
  Once once;
  Semaphore started, finish;
  global_queue()->async([&] {
    once.call([&] {
      started.signal();
      finish.wait();
    });
  });
  // Without this wait the main thread could enter the guard first and run its own failing body.
  ASSERT_TRUE(started.wait_for(1s));
  EXPECT_FALSE(once.call([] { ADD_FAILURE() << "ran twice"; }, Clock::now() + 2s));
  EXPECT_EQ(elapsed(), 2s);
  finish.signal();
  // Succeeds whether the initialiser has already returned or is just finishing, as the call then
  // waits for it.
  EXPECT_TRUE(once.call([] { ADD_FAILURE() << "ran twice"; }, Clock::now() + 2s));
}

// The polling thread's sleep: it wakes at the end of its interval, or at once when someone sets
// the wake condition; several wake-ups before it looks count as one.
class ConditionLockTest : public SynchronizationTest {
 protected:
  // Two sleeps of 1 s on a sleeper thread: whether each was woken, and when it ended.
  std::vector<std::pair<bool, Clock::duration>> sleep_twice() {
    std::vector<std::pair<bool, Clock::duration>> wakes;  // the sleeper's until it is done
    Semaphore done;
    runtime::start_thread("sleeper", [&] {
      for (int i = 0; i < 2; ++i) {
        // True means the lock is now held with the condition at 1; after a timeout it is not held,
        // hence the unlock only when woken.
        bool woken = condition_.lock_when_condition(1, Clock::now() + 1s);
        wakes.emplace_back(woken, elapsed());
        // Going back to 0 uses up the wake-up, so the next sleep waits again.
        if (woken) condition_.unlock_with_condition(0);
      }
      done.signal();
    });
    EXPECT_TRUE(done.wait_for(10s));
    return wakes;
  }
  // Takes the lock whatever the condition is and leaves it at 1; repeating this changes nothing,
  // so wake-ups do not add up.
  void wake_up() {
    condition_.lock();
    condition_.unlock_with_condition(1);
  }
  runtime::ConditionLock condition_{0};
};

TEST_F(ConditionLockTest, AWakeUpEndsTheSleepAtOnce) {
  global_queue()->after(300ms, [&] { wake_up(); });
  // The second sleep starts at 300 ms and runs its full second, to 1300 ms.
  EXPECT_EQ(sleep_twice(), (std::vector<std::pair<bool, Clock::duration>>{{true, 300ms}, {false, 1300ms}}));
  EXPECT_EQ(condition_.condition(), 0);
}

TEST_F(ConditionLockTest, WakeUpsBeforeTheSleeperLooksCountAsOne) {
  for (int i = 0; i < 3; ++i) wake_up();
  EXPECT_EQ(sleep_twice(), (std::vector<std::pair<bool, Clock::duration>>{{true, 0s}, {false, 1s}}));
}

TEST_F(ConditionLockTest, TakingTheLockWaitsForItsHolder) {
  condition_.lock();
  EXPECT_FALSE(condition_.lock_until(Clock::now() + 1s));  // held, here by this very thread
  // Scheduled at 1 s, so the release comes at 1.5 s, from a queue's thread rather than the one
  // that took the lock.
  global_queue()->after(500ms, [&] { condition_.unlock(); });
  EXPECT_TRUE(condition_.lock_until(Clock::now() + 2s));
  EXPECT_EQ(elapsed(), 1500ms);
  condition_.unlock();
}

}  // namespace
}  // namespace platform::dispatch
