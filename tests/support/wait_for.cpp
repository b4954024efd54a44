/*
 * Polls a condition against a steady-clock deadline.
 */
#include "tests/support/wait_for.h"

#include <thread>

namespace qmtest {

bool wait_for(const std::function<bool()>& happened, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (happened()) return true;
    // One last look, for what happened between the look above and the deadline.
    if (std::chrono::steady_clock::now() >= until) return happened();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qmtest
