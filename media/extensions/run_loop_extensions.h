// Waiting on a run loop for whatever comes first.
#pragma once

#include "platform/runtime/run_loop.h"

namespace KV {

// On the loop's own thread: one pass of `loop`, which waits until posted work, a timer or a
// descriptor is ready, or `seconds` have passed, and runs what is ready then. timed_out when
// nothing came in time; not_owner, having run nothing, on another thread.
platform::runtime::RunResult wait_for_event_with_timeout(platform::runtime::RunLoop& loop, double seconds);

}  // namespace KV
