// A lock with an integer condition: a thread takes it when the condition has a given value, and
// gives it back with a new value. A polling thread sleeps in lock_when_condition(wake, deadline)
// and another wakes it early with lock(); unlock_with_condition(wake). Several wake-ups before
// the sleeper looks are one, unlike a semaphore's signals.
#pragma once

#include <memory>

#include "platform/clock.h"

namespace platform::runtime {

namespace detail {
struct ConditionLockState;
}

class ConditionLock {
 public:
  explicit ConditionLock(int condition = 0);
  ~ConditionLock();
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

  // Takes the lock, whatever the condition, waiting while another thread holds it.
  void lock();
  // Timed form: false when the deadline came first (the lock is not held).
  bool lock_until(Clock::time_point deadline);
  // Takes the lock once the condition equals `condition`.
  void lock_when_condition(int condition);
  // Timed form: false when the deadline came first (the lock is not held).
  bool lock_when_condition(int condition, Clock::time_point deadline);
  // Gives the lock back, condition unchanged. The holder only.
  void unlock();
  // Gives the lock back with a new condition, waking a thread that waits for it. The holder only.
  void unlock_with_condition(int condition);
  // The current condition.
  int condition() const;

 private:
  std::unique_ptr<detail::ConditionLockState> state_;
};

}  // namespace platform::runtime
