// The time left before a deadline as poll()'s whole milliseconds: rounded up, so that no wait
// ends before its deadline.
#include "platform/poll_timeout.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(PollTimeout, AnyTimeLeftWaitsAtLeastUntilTheDeadline) {
  struct Case {
    std::chrono::nanoseconds left;
    int milliseconds;
  };
  const Case cases[] = {
      {1ns, 1},     {999ns, 1},           {1us, 1},      {500us, 1}, {999us, 1}, {999'999ns, 1},
      {1ms, 1},     {1ms + 1ns, 2},       {299'801'511ns, 300},      {300ms, 300},
      {0ns, 0},     {-1ns, 0},            {-5s, 0},
      {60s, 60'000}, {60s + 1ns, 60'000}, {1h, 60'000},  {std::chrono::nanoseconds::max(), 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left.count() << " ns left");
    EXPECT_EQ(platform::poll_timeout(c.left), c.milliseconds);
  }
}

// Every remaining time below a millisecond, a microsecond apart and at its edges.
TEST(PollTimeout, LessThanAMillisecondLeftIsNeverZero) {
  for (int64_t ns = 1; ns < 1'000'000; ns += ns < 1000 ? 1 : 997)
    ASSERT_EQ(platform::poll_timeout(std::chrono::nanoseconds(ns)), 1) << ns << " ns left";
  EXPECT_EQ(platform::poll_timeout(999'999ns), 1);
}

TEST(PollTimeout, ALongerWaitIsCutToTheCallersMost) {
  EXPECT_EQ(platform::poll_timeout(10s, 250ms), 250);
  EXPECT_EQ(platform::poll_timeout(249'000'001ns, 250ms), 250);
  EXPECT_EQ(platform::poll_timeout(1ns, 250ms), 1);
}

}  // namespace
