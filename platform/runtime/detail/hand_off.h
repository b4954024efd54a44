// Running work on another thread and waiting for it: the synchronous hops of queues and the
// notification center's post-and-wait.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "platform/runtime/closure.h"

namespace platform::runtime::detail {

// Hands work, wrapped, to `enqueue` (which puts it where another thread runs it) and waits until
// it has run: true then. False when the deadline came before it began (it then never runs) or
// when the wrapped work was dropped unrun (tests resetting the runtime). Work that has begun is
// waited for to its end, deadline or not, because it may use what the caller owns.
bool hand_off_and_wait(const std::function<void(Closure)>& enqueue, Closure work, Clock::time_point deadline);

}  // namespace platform::runtime::detail
