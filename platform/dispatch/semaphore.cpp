/*
 * Keeps a count under the scheduler's lock: signal raises it and wakes one waiter, and the waits,
 * which all end in the deadline form, lower it.
 */
#include "platform/dispatch/semaphore.h"

#include "platform/runtime/detail/scheduler.h"

namespace platform::dispatch {

using runtime::detail::Scheduler;

namespace detail {
struct SemaphoreState {
  long value;  // under the scheduler's lock
  runtime::detail::WaitList waiters;
};
}  // namespace detail

Semaphore::Semaphore(long value) : state_(new detail::SemaphoreState{value, {}}) {}
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  ++state_->value;
  state_->waiters.wake_one();
}

void Semaphore::wait() { wait(no_deadline); }

bool Semaphore::wait(Clock::time_point deadline) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  // Test and decrement share one hold of the lock, so of two waiters and a value of 1, one takes
  // it and the other keeps waiting.
  if (!scheduler.wait(lock, state_->waiters, deadline, [&] { return state_->value > 0; })) return false;
  --state_->value;
  return true;
}

bool Semaphore::wait_for(Clock::duration timeout) { return wait(deadline_after(timeout)); }

}  // namespace platform::dispatch
