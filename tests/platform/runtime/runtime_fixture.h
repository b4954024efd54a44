// A test on a fresh runtime with the fake clock: threads, work and observers of earlier tests are
// gone, the calling thread is the main thread, and virtual time starts at a known point.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"

namespace qmtest {

class RuntimeTest : public ::testing::Test {
 protected:
  // Virtual time since the test began.
  platform::Clock::duration elapsed() const { return platform::Clock::now() - start_; }

  platform::runtime::testing::ScopedRuntime runtime_{platform::runtime::testing::ClockMode::fake};
  const std::shared_ptr<platform::runtime::RunLoop> main_ = platform::runtime::RunLoop::main();
  const platform::Clock::time_point start_ = platform::Clock::now();
};

}  // namespace qmtest
