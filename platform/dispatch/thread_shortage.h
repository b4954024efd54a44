// What the queues do when the kernel refuses them a thread (a process out of threads or memory),
// or refuses the thread of delayed work the descriptor of its run loop (out of descriptors): no
// work is lost and none runs out of order. A serial queue, or a global queue without a worker yet,
// keeps its work until a worker can be started; delayed work waits for its thread and then runs
// when its time comes, or at once when that has passed. A start that failed is tried again with
// the next work given to the same queue (or the next delayed work) and with every retry_starts().
#pragma once

#include <functional>
#include <string>
#include <system_error>

namespace platform::dispatch {

// Told when work begins to wait for a thread that could not be started: the thread's name (a
// queue's label, or "dispatch.timers" for delayed work) and the kernel's refusal. It runs on the
// thread that gave the work, outside every lock of the runtime, and must not wait for a queue.
using StartFailureHandler = std::function<void(const std::string& thread, std::error_code error)>;

// Sets the one handler of the process; null: none.
void set_start_failure_handler(StartFailureHandler handler);

// Tries every start that failed again. True when no work waits for a thread any more.
bool retry_starts();

}  // namespace platform::dispatch
