// A counting semaphore whose waits are the runtime's waits: they let the fake clock move, and a
// reset of the runtime ends them on the runtime's threads.
#pragma once

#include <memory>

#include "platform/clock.h"

namespace platform::dispatch {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  // A semaphore holding `value` (not negative).
  explicit Semaphore(long value = 0);
  // Waiters must have left before it goes.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Any thread. Adds one, waking a waiting thread to take it.
  void signal();
  // Takes one, waiting as long as it takes.
  void wait();
  // Timed forms: false when the deadline came first (nothing is taken).
  bool wait(Clock::time_point deadline);
  bool wait_for(Clock::duration timeout);

 private:
  std::unique_ptr<detail::SemaphoreState> state_;
};

}  // namespace platform::dispatch
