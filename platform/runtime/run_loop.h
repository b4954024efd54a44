// A run loop per thread: the thread that runs its loop takes work that other threads posted to
// it (in posting order), fires its timers and delayed performs, and serves its descriptor sources.
// The main thread's loop is RunLoop::main(); delivery of notifications and the main dispatch
// queue go through it, so they happen only while the main thread runs its loop.
//
// One pass of a loop runs, in this order: the work that was posted before the pass began, the
// timers that were due when the pass began (earliest first, then in scheduling order), and the
// descriptor sources that poll() reported ready. Everything a pass runs runs without any lock of
// the runtime held, so work may post, schedule, cancel or run the loop again (nested).
//
// The loop has one mode: the platform's default and common modes are the same here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/runtime/closure.h"

namespace platform::runtime {

namespace detail {
class RunLoopCore;
}

// A timer or delayed perform of one loop; 0 is none.
using TimerId = uint64_t;
// A descriptor source of one loop; 0 is none.
using SourceId = uint64_t;

enum class RunResult {
  timed_out,  // the deadline came
  handled,    // run_once: something ran
  stopped,    // stop() was called
  not_owner,  // called on another thread than the loop's own: nothing ran
};

class RunLoop {
 public:
  // The calling thread's loop, made on first use; on the main thread it is main(). A thread that
  // start_thread started has had its loop from the start; another thread whose loop cannot get
  // the descriptor that wakes it gets std::system_error.
  static std::shared_ptr<RunLoop> current();
  // The main thread's loop. It exists before a thread is bound as the main thread
  // (bind_main_thread), so that work can be posted to it early; it runs when that thread runs it.
  // Made on first use, which raises std::system_error when it cannot get its descriptor.
  static std::shared_ptr<RunLoop> main();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Any thread. Queues work to run on this loop's thread after the work posted before it. Work
  // posted to the loop of a thread that has ended, or while tests reset the runtime, is dropped.
  void post(Closure work);

  // Any thread. Runs work once on this loop when `delay` has passed (0: on the loop's next pass),
  // filed under owner and key for cancel_delayed; both may be left out. Returns its id.
  TimerId perform_after(Clock::duration delay, Closure work, const void* owner = nullptr, std::string key = {});
  // The same at a point in time.
  TimerId perform_at(Clock::time_point when, Closure work, const void* owner = nullptr, std::string key = {});
  // Any thread. Cancels one pending timer; false when it has already fired or been cancelled.
  bool cancel(TimerId id);
  // Any thread. Cancels every pending delayed perform filed under owner and key; how many.
  size_t cancel_delayed(const void* owner, std::string_view key);
  // Any thread. Cancels every pending delayed perform of owner, whatever its key; how many.
  size_t cancel_delayed(const void* owner);
  // How many delayed performs are pending under owner and key.
  size_t pending_delayed(const void* owner, std::string_view key) const;

  // Any thread. Watches descriptor fd for the poll() events `events`; handler runs on this loop's
  // thread with the events poll() reported, on every pass in which fd is ready (level-triggered),
  // until remove_source. The loop does not own fd; it must stay open until the source is removed.
  // Events are delivered as poll() reported them, once each, even those the kernel reports to one
  // poll() only (POLLPRI on /proc/self/mountinfo): when the pass that saw them ends early (stop),
  // the next pass delivers them. A handler may so be told of a readiness that has passed since,
  // and must not block on it.
  SourceId add_descriptor_source(int fd, short events, std::function<void(short revents)> handler);
  // Any thread. Stops watching; false when the source is unknown. Removed on the loop's own thread,
  // the handler is never called again; from another thread, a call in progress may still finish.
  bool remove_source(SourceId id);

  // The loop's own thread only (else not_owner): runs passes until the deadline (timed_out) or
  // until stop() (stopped). Waits without spinning while nothing is ready.
  RunResult run_until(Clock::time_point deadline);
  // run_until for `duration` from now: the platform's run-until-date in slices (0.05 s, 0.25 s).
  RunResult run_for(Clock::duration duration);
  // The loop's own thread only: runs passes until done() answers true (true) or the deadline
  // comes (false); done() is asked before the first pass and after each pass.
  bool run_until(Clock::time_point deadline, const std::function<bool()>& done);
  // The loop's own thread only: runs until stop(), for a thread that serves its loop for good.
  RunResult run();
  // The loop's own thread only: one pass; waits until something is ready or the deadline, runs
  // what is ready and answers handled, or timed_out when nothing came, or stopped.
  RunResult run_once(Clock::time_point deadline);
  // Any thread. Makes the run in progress return stopped after the work in hand; when none is in
  // progress, the next run to start returns stopped at once (a stop is never lost).
  void stop();

  // Whether this is the calling thread's loop.
  bool is_current() const;

 private:
  friend class detail::RunLoopCore;
  explicit RunLoop(std::unique_ptr<detail::RunLoopCore> core);
  std::unique_ptr<detail::RunLoopCore> core_;
};

}  // namespace platform::runtime
