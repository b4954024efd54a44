/*
 * Passes each call on to the shared Scheduler instance, which keeps the clock; reset also lifts
 * start refusals, once the scheduler's own reset has returned.
 */
#include "platform/runtime/testing.h"

#include "platform/runtime/detail/scheduler.h"

namespace platform::runtime::testing {

void reset(ClockMode clock) {
  detail::Scheduler::instance().reset(clock == ClockMode::fake);
  allow_starts();
}

bool fake_clock_in_use() { return detail::Scheduler::instance().fake_clock(); }

void advance_fake_clock(Clock::duration duration) { detail::Scheduler::instance().advance_fake_clock(duration); }

}  // namespace platform::runtime::testing
