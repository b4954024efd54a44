// Virtual time: it moves only when every thread of the runtime waits, so rules of 0.05 to 30
// seconds run in milliseconds and never depend on how fast the machine is.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/condition_lock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/platform/runtime/runtime_fixture.h"
#include "tests/support/wait_for.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClockMode;

using FakeClockTest = qmtest::RuntimeTest;

TEST_F(FakeClockTest, StartsAtAFixedTimeAfterEveryReset) {
  EXPECT_TRUE(testing::fake_clock_in_use());
  EXPECT_EQ(start_, testing::fake_clock_start);
  EXPECT_EQ(absolute_time(), static_cast<uint64_t>(testing::fake_clock_start.time_since_epoch().count()));
  main_->run_for(5s);
  testing::reset(ClockMode::fake);
  EXPECT_EQ(Clock::now(), testing::fake_clock_start);
}

TEST_F(FakeClockTest, DatesFollowVirtualTime) {
  const double start = seconds_since_1970();
  EXPECT_EQ(start, std::chrono::duration<double>(testing::fake_clock_start.time_since_epoch()).count());
  main_->run_for(5s);
  EXPECT_EQ(seconds_since_1970(), start + 5);
}

TEST_F(FakeClockTest, StandsStillWhileAThreadOfTheRuntimeIsBusy) {
  // The worker is busy outside the runtime (as a thread reading a pipe would be) for longer, in
  // real time, than the main thread waits in virtual time: its answer must still come first.
  std::atomic<bool> answered = false;
  dispatch::global_queue()->async([&] {
    std::this_thread::sleep_for(100ms);
    main_->post([&] { answered = true; });
  });
  EXPECT_TRUE(main_->run_until(Clock::now() + 10ms, [&] { return answered.load(); }));
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(FakeClockTest, TimeJumpsToTheEarliestDeadlineOfAnyThread) {
  std::vector<std::pair<int, Clock::duration>> woke;
  dispatch::Semaphore worker_done;
  auto record = [&](int who) { main_->post([&, who, at = elapsed()] { woke.emplace_back(who, at); }); };
  start_thread("sleeper", [&] {
    dispatch::Semaphore never;
    EXPECT_FALSE(never.wait_for(250ms));
    record(1);
    ConditionLock condition(0);
    EXPECT_FALSE(condition.lock_when_condition(1, Clock::now() + 500ms));
    record(2);
    worker_done.signal();
  });
  dispatch::global_queue(dispatch::Priority::background)->after(600ms, [&] { record(3); });

  main_->run_for(30s);
  EXPECT_TRUE(worker_done.wait_for(0s));
  EXPECT_EQ(woke, (std::vector<std::pair<int, Clock::duration>>{{1, 250ms}, {3, 600ms}, {2, 750ms}}));
}

TEST_F(FakeClockTest, AHopAcrossThreadsNeverLetsTimeSlipBetweenPostAndWakeUp) {
  // A chain of hops with delays: main -> serial queue -> global queue -> main, each after a
  // delay. Every hop must land at exactly the sum of the delays.
  auto serial = dispatch::create_serial_queue("hops");
  std::vector<Clock::duration> landed;
  std::function<void(int)> hop = [&](int left) {
    landed.push_back(elapsed());
    if (left == 0) return;
    serial->after(100ms, [&, left] {
      dispatch::global_queue()->after(50ms, [&, left] { main_->perform_after(25ms, [&, left] { hop(left - 1); }); });
    });
  };
  hop(20);
  main_->run_for(10s);
  ASSERT_EQ(landed.size(), 21u);
  for (size_t i = 0; i < landed.size(); ++i) EXPECT_EQ(landed[i], i * 175ms) << "hop " << i;
}

TEST_F(FakeClockTest, ASemaphoreWaitWithADeadlineEndsAtItWhenNothingElseHappens) {
  auto real_start = std::chrono::steady_clock::now();
  dispatch::Semaphore semaphore;
  EXPECT_FALSE(semaphore.wait_for(30s));
  EXPECT_EQ(elapsed(), 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 15s) << "virtual time, not real time";

  dispatch::global_queue()->after(2s, [&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait_for(30s));
  EXPECT_EQ(elapsed(), 32s);
}

TEST_F(FakeClockTest, AdvancingByHandFiresWhatComesDue) {
  dispatch::Semaphore semaphore;
  std::atomic<bool> waited = false, timed_out = false;
  std::thread outsider([&] {
    // A thread the runtime does not know: its wait moves with the virtual clock all the same.
    timed_out = !semaphore.wait(Clock::now() + 1s);
    waited = true;
  });
  // Moved on by a tenth of a second at every look until the wait has ended.
  if (!qmtest::wait_for([&] {
        testing::advance_fake_clock(100ms);
        return waited.load();
      })) {
    ADD_FAILURE() << "advancing the clock never ended the wait";
    semaphore.signal();
  }
  outsider.join();
  EXPECT_TRUE(timed_out);
  EXPECT_GE(elapsed(), 1s);
}

TEST_F(FakeClockTest, TheRealClockRunsTheSameRulesInRealTime) {
  testing::reset(ClockMode::real);
  EXPECT_FALSE(testing::fake_clock_in_use());
  auto real_start = std::chrono::steady_clock::now();
  Clock::time_point start = Clock::now();
  bool fired = false;
  RunLoop::main()->perform_after(20ms, [&] { fired = true; });
  RunLoop::main()->run_for(50ms);
  EXPECT_TRUE(fired);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - real_start, 50ms);
}

}  // namespace
}  // namespace platform::runtime
