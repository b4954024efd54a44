// Many threads posting at once, run under ThreadSanitizer as well: nothing may be lost, arrive
// twice, arrive out of order from one poster, or run off its thread. On the fake clock a lost
// wake-up cannot hide as a slow test: every poster soon waits, time jumps to the deadline and the
// count comes up short.
#include <atomic>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/platform/runtime/runtime_fixture.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClockMode;

constexpr int posters = 8;
constexpr int posts_each = 2000;

using StressTest = qmtest::RuntimeTest;

// Checks that every poster's sequence numbers arrived complete and in order.
void expect_complete_and_ordered(const std::map<int, std::vector<int>>& received) {
  ASSERT_EQ(received.size(), static_cast<size_t>(posters));
  for (const auto& [poster, sequence] : received) {
    ASSERT_EQ(sequence.size(), static_cast<size_t>(posts_each)) << "poster " << poster;
    for (int i = 0; i < posts_each; ++i) ASSERT_EQ(sequence[i], i) << "poster " << poster;
  }
}

TEST_F(StressTest, PostsAndNotificationsFromManyThreadsAllReachTheMainThreadInOrder) {
  std::map<int, std::vector<int>> posted, notified;  // main thread only
  int total = 0;
  bool off_main = false;
  NotificationCenter::default_center().add_observer("Tick", nullptr, [&](const Notification& n) {
    off_main |= !is_main_thread();
    notified[static_cast<int>(n.user_info.at("poster").int_or(-1))].push_back(
        static_cast<int>(n.user_info.at("sequence").int_or(-1)));
    ++total;
  });
  std::vector<std::shared_ptr<Thread>> threads;
  for (int p = 0; p < posters; ++p) {
    threads.push_back(start_thread("poster", [&, p] {
      for (int i = 0; i < posts_each; ++i) {
        main_->post([&, p, i] {
          posted[p].push_back(i);
          ++total;
        });
        NotificationCenter::default_center().post({"Tick", {}, {{"poster", p}, {"sequence", i}}});
        // Timers come and go meanwhile, from every thread.
        TimerId timer = main_->perform_after(1h, [] {}, &posted, "churn");
        main_->cancel(timer);
      }
    }));
  }
  EXPECT_TRUE(main_->run_until(Clock::now() + 60s, [&] { return total == 2 * posters * posts_each; }));
  // A lost wake-up would have left the main thread waiting until time jumped to its deadline.
  EXPECT_EQ(Clock::now(), testing::fake_clock_start);
  for (auto& thread : threads) thread->wait_until_finished();
  EXPECT_FALSE(off_main);
  EXPECT_EQ(main_->pending_delayed(&posted, "churn"), 0u);
  expect_complete_and_ordered(posted);
  expect_complete_and_ordered(notified);
}

TEST_F(StressTest, ASerialQueueFedByManyThreadsKeepsEachFeedersOrder) {
  auto queue = dispatch::create_serial_queue("fed");
  std::map<int, std::vector<int>> received;  // the queue's work only
  dispatch::Semaphore fed;
  for (int p = 0; p < posters; ++p) {
    dispatch::global_queue()->async([&, p] {
      for (int i = 0; i < posts_each; ++i) queue->async([&, p, i] { received[p].push_back(i); });
      fed.signal();
    });
  }
  for (int p = 0; p < posters; ++p) ASSERT_TRUE(fed.wait_for(60s));
  std::map<int, std::vector<int>> seen;
  queue->sync([&] { seen = received; });
  expect_complete_and_ordered(seen);
  EXPECT_EQ(Clock::now(), testing::fake_clock_start);
}

TEST_F(StressTest, TwoThreadsHandingATokenBackAndForthNeverStall) {
  dispatch::Semaphore ping, pong;
  constexpr int rounds = 20000;
  auto other = start_thread("pong", [&] {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(ping.wait_for(1s));
      pong.signal();
    }
  });
  for (int i = 0; i < rounds; ++i) {
    ping.signal();
    ASSERT_TRUE(pong.wait_for(1s)) << "round " << i;
  }
  EXPECT_TRUE(other->wait_until_finished(Clock::now() + 1s));
  EXPECT_EQ(Clock::now(), testing::fake_clock_start);  // nobody ever had to wait for time
}

TEST_F(StressTest, ResetsInTheMidstOfPostingLeaveNothingBehind) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran = 0;
    auto queue = dispatch::create_serial_queue("churn");
    for (int p = 0; p < 4; ++p) {
      start_thread("poster", [&] {
        for (;;) {
          queue->async([&] { ++ran; });
          main_->post([&] { ++ran; });
          dispatch::Semaphore pause;
          pause.wait_for(1ms);
        }
      });
    }
    main_->run_for(20ms);
    testing::reset(ClockMode::fake);
    int after_reset = ran;
    main_->run_for(1s);
    EXPECT_EQ(ran, after_reset) << "work from before the reset ran after it, round " << round;
  }
}

}  // namespace
}  // namespace platform::runtime
