#include "foundation/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(KVClock, SecondsPerTickIsSetBeforeMain) {
  // Start-up ran KVClockInit: the tick of the monotonic clock is one nanosecond.
  EXPECT_DOUBLE_EQ(KVClockSecondsPerTick, 1e-9);
  KVClockInit();
  EXPECT_DOUBLE_EQ(KVClockSecondsPerTick, 1e-9);
}

}  // namespace
