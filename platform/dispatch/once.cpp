/*
 * Guards an initialiser with a stage that moves from open to running to done, or back to open on
 * failure. Every form of call ends in the timed call_retrying, which claims the guard under the
 * scheduler's lock, runs init without it, then records the outcome and wakes the waiters.
 */
#include "platform/dispatch/once.h"

#include "platform/runtime/detail/scheduler.h"

namespace platform::dispatch {

using runtime::detail::Scheduler;

namespace detail {
struct OnceState {
  enum class Stage { open, running, done };
  Stage stage = Stage::open;  // under the scheduler's lock
  runtime::detail::WaitList waiters;
};
}  // namespace detail

using Stage = detail::OnceState::Stage;

Once::Once() : state_(new detail::OnceState) {}
Once::~Once() = default;

void Once::call(const std::function<void()>& init) { call(init, no_deadline); }

bool Once::call(const std::function<void()>& init, Clock::time_point deadline) {
  return call_retrying(
      [&] {
        init();
        return true;
      },
      deadline);
}

bool Once::call_retrying(const std::function<bool()>& init) { return call_retrying(init, no_deadline); }

bool Once::call_retrying(const std::function<bool()>& init, Clock::time_point deadline) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  // Open ends the wait as well as done: after a failed attempt one waiter claims the guard and the
  // rest wait again.
  if (!scheduler.wait(lock, state_->waiters, deadline, [&] { return state_->stage != Stage::running; }))
    return false;
  if (state_->stage == Stage::done) return true;
  state_->stage = Stage::running;
  // init may itself use queues or semaphores, which take this same non-recursive mutex.
  lock.unlock();
  bool succeeded = false;
  try {
    succeeded = init();
  } catch (...) {
    lock.lock();
    // Left at running, the guard would block later untimed calls for ever.
    state_->stage = Stage::open;
    state_->waiters.wake_all();
    throw;
  }
  lock.lock();
  state_->stage = succeeded ? Stage::done : Stage::open;
  state_->waiters.wake_all();
  return succeeded;
}

bool Once::done() const {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  return state_->stage == Stage::done;
}

void Once::reset_for_testing() {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  state_->stage = Stage::open;
}

}  // namespace platform::dispatch
