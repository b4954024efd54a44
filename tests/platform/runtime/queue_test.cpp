#include "platform/dispatch/queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/thread_shortage.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/platform/runtime/runtime_fixture.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using runtime::RunLoop;
using runtime::testing::ClockMode;

using QueueTest = qmtest::RuntimeTest;

TEST_F(QueueTest, ASerialQueueRunsItsWorkOneAtATimeInOrder) {
  auto queue = create_serial_queue("serial");
  std::vector<int> order;  // touched only by the queue's work
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  for (int i = 0; i < 50; ++i) {
    queue->async([&, i] {
      if (++running > 1) overlapped = true;
      order.push_back(i);
      --running;
    });
  }
  std::vector<int> seen;
  queue->sync([&] { seen = order; });
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(QueueTest, AGlobalQueueRunsWorkSideBySide) {
  // Each item waits for the other: only a queue that runs them at once finishes both.
  Semaphore first_started, second_started, both_done;
  global_queue()->async([&] {
    first_started.signal();
    EXPECT_TRUE(second_started.wait_for(10s));
    both_done.signal();
  });
  global_queue()->async([&] {
    second_started.signal();
    EXPECT_TRUE(first_started.wait_for(10s));
    both_done.signal();
  });
  EXPECT_TRUE(both_done.wait_for(10s));
  EXPECT_TRUE(both_done.wait_for(10s));
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(QueueTest, BackgroundWorkRunsAtALowerPriority) {
  int nice_default = -100, nice_background = -100;
  global_queue()->sync([&] { nice_default = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
  global_queue(Priority::background)->sync([&] {
    nice_background = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  });
  EXPECT_EQ(nice_background, nice_default + 10);
}

TEST_F(QueueTest, TheMainQueueSharesTheMainLoopsOrder) {
  std::vector<std::string> order;
  main_queue()->async([&] { order.push_back("queue 1"); });
  main_->post([&] { order.push_back("loop"); });
  main_queue()->async([&] {
    EXPECT_TRUE(main_queue()->is_current());
    order.push_back("queue 2");
  });
  main_->run_for(0s);
  EXPECT_EQ(order, (std::vector<std::string>{"queue 1", "loop", "queue 2"}));
}

TEST_F(QueueTest, ASyncHopToTheMainThreadRunsAtOnceThereAndWaitsElsewhere) {
  bool ran = false;
  main_queue()->sync([&] { ran = runtime::is_main_thread(); });  // would deadlock if it waited
  EXPECT_TRUE(ran);

  bool ran_on_main = false, returned = false;
  auto queue = create_serial_queue("hop");
  queue->async([&] {
    main_queue()->sync([&] { ran_on_main = runtime::is_main_thread(); });
    returned = true;
    main_->post([&] { main_->stop(); });
  });
  main_->run();
  queue->sync([] {});  // orders `returned` before the check
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(returned);
}

TEST_F(QueueTest, ATimedSyncHopThatNobodyServesNeverRuns) {
  Semaphore done;
  bool answered = true;
  global_queue()->async([&] {
    answered = main_queue()->sync([] { ADD_FAILURE() << "withdrawn work ran"; }, Clock::now() + 500ms);
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(10s));  // the main thread waits here, not in its loop
  EXPECT_FALSE(answered);
  EXPECT_EQ(elapsed(), 500ms);
  main_->run_for(1s);
}

TEST_F(QueueTest, SyncFromAQueuesOwnWorkRunsAtOnce) {
  auto queue = create_serial_queue("self");
  std::vector<int> order;
  queue->sync([&] {
    order.push_back(1);
    queue->sync([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QueueTest, DelayedWorkRunsOnItsQueueWhenItsTimeComes) {
  auto serial = create_serial_queue("delayed");
  std::vector<std::pair<std::string, Clock::duration>> ran;  // main thread only
  auto report = [&](std::string what, std::shared_ptr<Queue> queue) {
    return [&, what, queue] {
      EXPECT_TRUE(queue->is_current()) << what;
      main_->post([&, what, at = elapsed()] { ran.emplace_back(what, at); });
    };
  };
  global_queue(Priority::background)->after(500ms, report("background", global_queue(Priority::background)));
  serial->after(100ms, report("serial", serial));
  main_queue()->after(200ms, report("main", main_queue()));
  serial->after(0s, report("serial now", serial));
  main_->run_for(1s);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, Clock::duration>>{
                     {"serial now", 0ms}, {"serial", 100ms}, {"main", 200ms}, {"background", 500ms}}));
}

// The kernel refuses the thread that work needs: a queue's worker (a process out of threads or
// memory), the timer thread of delayed work, or that thread the descriptor of its run loop (out of
// descriptors). The work waits in its order, the handler hears of it once, a retry while the
// kernel still refuses starts nothing, and the first retry after it runs the work: at once what is
// due by then, the rest when its time comes.
TEST_F(QueueTest, WorkWhoseThreadTheKernelRefusesWaitsInItsOrderUntilARetryStartsIt) {
  using runtime::testing::StartStep;
  struct Case {
    const char* what;
    std::string queue;    // a serial queue's label, or "global" for the default global queue
    std::string refused;  // the thread whose start fails
    StartStep step;
    std::errc error;
    std::vector<Clock::duration> delays;  // of the work, in the order given
    std::vector<Clock::duration> ran;     // when each ran, in that order
  } cases[] = {
      {"a serial queue's worker", "refused.serial", "refused.serial", StartStep::thread,
       std::errc::resource_unavailable_try_again, {0s, 0s, 0s}, {2s, 2s, 2s}},
      {"the first worker of a global queue", "global", "global.default", StartStep::thread,
       std::errc::resource_unavailable_try_again, {0s, 0s, 0s}, {2s, 2s, 2s}},
      {"the timer thread", "refused.serial", "dispatch.timers", StartStep::thread,
       std::errc::resource_unavailable_try_again, {1s, 1s, 3s}, {2s, 2s, 3s}},
      {"the timer thread's run loop", "refused.serial", "dispatch.timers", StartStep::run_loop,
       std::errc::too_many_files_open, {1s, 1s, 3s}, {2s, 2s, 3s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::testing::reset(ClockMode::fake);
    const Clock::time_point start = Clock::now();
    struct Told {
      std::mutex lock;
      std::vector<std::string> lines;
    };
    auto told = std::make_shared<Told>();
    set_start_failure_handler([told](const std::string& thread, std::error_code error) {
      std::lock_guard guard(told->lock);
      told->lines.push_back(thread + ": " + error.message());
    });
    runtime::testing::refuse_starts(c.refused, c.step, c.error);

    std::shared_ptr<Queue> queue = c.queue == "global" ? global_queue() : create_serial_queue(c.queue);
    std::vector<std::pair<size_t, Clock::duration>> ran;  // main thread only
    for (size_t i = 0; i < c.delays.size(); ++i)
      queue->after(c.delays[i], [&, i] { main_->post([&, i, at = Clock::now() - start] { ran.emplace_back(i, at); }); });
    bool retriedWhileRefused = true, retried = false;
    main_->perform_after(1500ms, [&] { retriedWhileRefused = retry_starts(); });
    main_->perform_after(2s, [&] {
      runtime::testing::allow_starts();
      retried = retry_starts();
    });
    main_->run_for(4s);
    set_start_failure_handler(nullptr);

    EXPECT_FALSE(retriedWhileRefused);
    EXPECT_TRUE(retried);
    std::vector<std::pair<size_t, Clock::duration>> expected;
    for (size_t i = 0; i < c.ran.size(); ++i) expected.emplace_back(i, c.ran[i]);
    EXPECT_EQ(ran, expected);
    std::lock_guard guard(told->lock);
    EXPECT_EQ(told->lines, std::vector<std::string>{c.refused + ": " + std::make_error_code(c.error).message()});
  }
}

TEST_F(QueueTest, WorkGivenToASerialQueueRunsAfterItsHandleIsGone) {
  Semaphore ran;
  {
    auto queue = create_serial_queue("short-lived");
    queue->async([&] { ran.signal(); });
    queue->after(1s, [&] { ran.signal(); });
  }
  EXPECT_TRUE(ran.wait_for(10s));
  EXPECT_TRUE(ran.wait_for(10s));
  EXPECT_EQ(elapsed(), 1s);
}

}  // namespace
}  // namespace platform::dispatch
