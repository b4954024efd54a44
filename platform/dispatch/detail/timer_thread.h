// The thread on whose run loop the delayed work of the serial and global queues waits until it is
// due (the main queue's waits on the main loop). It starts with the first delayed work; a reset of
// the runtime ends it, and the next delayed work starts another.
#pragma once

#include "platform/clock.h"
#include "platform/runtime/closure.h"

namespace platform::dispatch::detail {

// The name of the timer thread.
inline constexpr const char* timer_thread_name = "dispatch.timers";

// Any thread. Runs work on the timer thread at `when` (at once when that has passed). When the
// thread cannot be started, the work waits for it as thread_shortage.h says.
void run_at(Clock::time_point when, runtime::Closure work);

}  // namespace platform::dispatch::detail
