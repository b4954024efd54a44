// One-time initialisation. A guard runs its initialiser once however many threads call it at
// once; the others wait until it has run. The retrying form lets an initialiser fail, which
// leaves the guard open so that a later call tries again (a shared object whose set-up may fail).
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace platform::dispatch {

namespace detail {
struct OnceState;
}

class Once {
 public:
  Once();
  ~Once();
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs init unless it has run; waits while another thread runs it. An exception from init
  // leaves the guard open and reaches the caller.
  void call(const std::function<void()>& init);
  // Timed form: false when the deadline came while another thread was still running init (which
  // then has not run on this thread); true once it has run.
  bool call(const std::function<void()>& init, Clock::time_point deadline);

  // Runs init unless an earlier call succeeded: init answers whether it did. A failure leaves the
  // guard open; callers that waited for it then try in turn. Answers whether the work is done.
  bool call_retrying(const std::function<bool()>& init);
  // Timed form: false also when the deadline came while another thread's attempt was running.
  bool call_retrying(const std::function<bool()>& init, Clock::time_point deadline);

  // Whether the initialisation has been done.
  bool done() const;
  // Opens the guard again, for tests that rebuild what it guarded. No call may be in progress.
  void reset_for_testing();

 private:
  std::unique_ptr<detail::OnceState> state_;
};

}  // namespace platform::dispatch
