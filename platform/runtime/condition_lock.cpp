#include "platform/runtime/condition_lock.h"

#include "platform/runtime/detail/scheduler.h"

namespace platform::runtime {

using detail::Scheduler;

namespace detail {
struct ConditionLockState {
  int condition;  // under the scheduler's lock, as is everything here
  bool locked = false;
  WaitList waiters;
};
}  // namespace detail

namespace {

// Takes the lock once it is free and, when asked, the condition has the value wanted.
bool take(detail::ConditionLockState& state, const int* condition, Clock::time_point deadline) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  auto ready = [&] { return !state.locked && (condition == nullptr || state.condition == *condition); };
  if (!scheduler.wait(lock, state.waiters, deadline, ready)) return false;
  state.locked = true;
  return true;
}

void give_back(detail::ConditionLockState& state, const int* condition) {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  if (condition != nullptr) state.condition = *condition;
  state.locked = false;
  // Every waiter looks: which of them may take it depends on the condition each one wants.
  state.waiters.wake_all();
}

}  // namespace

ConditionLock::ConditionLock(int condition) : state_(new detail::ConditionLockState{condition, false, {}}) {}
ConditionLock::~ConditionLock() = default;

void ConditionLock::lock() { take(*state_, nullptr, no_deadline); }
bool ConditionLock::lock_until(Clock::time_point deadline) { return take(*state_, nullptr, deadline); }
void ConditionLock::lock_when_condition(int condition) { take(*state_, &condition, no_deadline); }
bool ConditionLock::lock_when_condition(int condition, Clock::time_point deadline) {
  return take(*state_, &condition, deadline);
}
void ConditionLock::unlock() { give_back(*state_, nullptr); }
void ConditionLock::unlock_with_condition(int condition) { give_back(*state_, &condition); }

int ConditionLock::condition() const {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  return state_->condition;
}

}  // namespace platform::runtime
