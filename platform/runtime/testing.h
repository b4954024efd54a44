// What tests use to run code of the runtime on virtual time and to start each test afresh. The
// tool never calls these.
//
// The fake clock: virtual time stands still while any thread the runtime knows (the main thread
// and every thread it started) is busy. When the last of them blocks in one of the runtime's
// waits (a run loop waiting for work, an idle queue worker, a semaphore, a sync hop, a condition
// lock, a once guard, a thread join), time jumps to the earliest deadline of all waits and wakes
// the waits that are then due. Work handed to a waiting thread wakes it, and counts it busy, in
// the same step, so time never moves between a post and the wake-up it causes. A thread busy
// outside the runtime (reading a pipe, waiting for a child) holds time still, so tests that
// involve real processes or devices keep the real clock.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "platform/clock.h"

namespace platform::runtime::testing {

enum class ClockMode { real, fake };

// Virtual time at which the fake clock starts: far enough from 0 that no time reads as unset.
inline constexpr Clock::time_point fake_clock_start{std::chrono::seconds(1000)};

// Stops every thread the runtime started (their waits raise ThreadStopped; a thread busy outside
// the runtime is waited for), drops all posted work, timers, delayed blocks, descriptor sources and
// observers, allows every start that refuse_starts refused, sets the clock (the fake one starts at
// fake_clock_start), and binds the calling thread as the main thread. Queues stay usable and start
// new workers when work comes. Call it on the test's thread, outside any run of a run loop. A
// thread that will not end within a minute of real time is named on standard error and the
// process aborts, rather than hang the suite.
void reset(ClockMode clock);

// Whether the fake clock is in use.
bool fake_clock_in_use();

// Moves virtual time forward by `duration` at once and wakes the waits that come due; with the
// real clock it does nothing.
void advance_fake_clock(Clock::duration duration);

// The steps of starting a thread that the kernel may refuse: the thread itself (a process out of
// threads or memory) and, for a thread with a run loop, the descriptor that wakes its loop (out of
// descriptors or memory).
enum class StartStep { thread, run_loop };

// From now on every start of a thread named `name` (a thread's, a queue's label) fails at `step`
// with `error`, as the kernel's refusal would, until allow_starts() or reset().
void refuse_starts(std::string name, StartStep step, std::errc error);
// Ends every refusal of refuse_starts.
void allow_starts();

// A test's runtime: reset(clock) when made, reset(ClockMode::real) when it goes, so that no
// thread, work or observer of one test reaches the next.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(ClockMode clock = ClockMode::fake) { reset(clock); }
  ~ScopedRuntime() { reset(ClockMode::real); }
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;
};

}  // namespace platform::runtime::testing
