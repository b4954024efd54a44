/*
 * Checks the tick clock's one-to-one ratio to nanoseconds and its advance over a 20 ms sleep, then
 * holds the calendar clock between two readings of the system's time().
 */
#include "platform/clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(TickClock, OneTickIsOneNanosecondOfTheMonotonicClock) {
  platform::Timebase timebase;
  ASSERT_EQ(platform::timebase_info(&timebase), 0);
  EXPECT_EQ(timebase.numerator, 1u);
  EXPECT_EQ(timebase.denominator, 1u);
  EXPECT_NE(platform::timebase_info(nullptr), 0);

  uint64_t start = platform::absolute_time();
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  uint64_t elapsed = platform::absolute_time() - start;
  EXPECT_GE(elapsed, 20u * 1000 * 1000);
  EXPECT_LT(elapsed, 5ull * 1000 * 1000 * 1000);  // a loaded machine may be slow, never this slow
}

TEST(CalendarClock, ReadsTheSystemsDate) {
  const double before = static_cast<double>(time(nullptr));
  const double now = platform::seconds_since_1970();
  // time() drops the fraction of a second, so the upper bound is raised by one: 100.7 must fit
  // between 100 and 101.
  const double after = static_cast<double>(time(nullptr)) + 1;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
