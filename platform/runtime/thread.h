// Threads of the runtime: the main thread, threads with a run loop of their own, and their names.
//
// The runtime knows the main thread and every thread it started (start_thread and the dispatch
// queues' workers). Under the fake clock, virtual time moves only while every known thread waits
// in one of the runtime's blocking calls; a thread the runtime does not know is neither waited
// for nor stopped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/clock.h"
#include "platform/runtime/closure.h"
#include "platform/runtime/run_loop.h"

namespace platform::runtime {

namespace detail {
class ThreadRecord;
}
class Thread;
std::shared_ptr<Thread> start_thread(std::string name, Closure body, std::error_code& error);

// Makes the calling thread the main thread: RunLoop::main() becomes its loop and notifications
// are delivered on it. The tool's main calls it first; tests call it through testing::reset.
void bind_main_thread();

// Whether the calling thread is the one bound by bind_main_thread.
bool is_main_thread();

// The most bytes of a thread's name that Linux keeps (the terminating NUL not counted).
inline constexpr size_t max_kernel_thread_name_bytes = 15;

// `name` cut to what the kernel keeps: at most 15 bytes, never inside a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

// Names the calling thread. The kernel gets kernel_thread_name(name); current_thread_name()
// answers the whole name.
void set_current_thread_name(std::string_view name);

// The whole name given to the calling thread through the runtime (start_thread, a queue's
// label, set_current_thread_name); otherwise the kernel's name of the thread.
std::string current_thread_name();

// Raised by every blocking call of the runtime on a thread that the runtime started, when tests
// reset the runtime: it unwinds the thread's work, which ends the thread. Code on such threads
// lets it through (a catch (...) must rethrow). Not a std::exception, so that handlers of those
// pass it by.
struct ThreadStopped {};

class Thread {
 public:
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The whole name it was started with.
  const std::string& name() const;
  // The thread's own run loop. It exists from start_thread on, so other threads may post to it,
  // and add timers and descriptor sources, before the thread runs it.
  std::shared_ptr<RunLoop> run_loop() const;
  // Whether its body has returned (or was ended by a reset of the runtime).
  bool finished() const;
  // Waits until its body has returned.
  void wait_until_finished();
  // Timed form: false when the deadline came first.
  bool wait_until_finished(Clock::time_point deadline);

 private:
  friend std::shared_ptr<Thread> start_thread(std::string name, Closure body, std::error_code& error);
  explicit Thread(std::shared_ptr<detail::ThreadRecord> record);
  std::shared_ptr<detail::ThreadRecord> record_;
};

// Starts a thread named `name` that runs body and ends when body returns. The runtime keeps the
// thread (like a detached one): the handle may be dropped at once. While tests reset the runtime
// no thread starts: the handle then reports a finished thread whose body never ran. Null, with
// body dropped unrun, when the kernel refuses the thread or the descriptor of its run loop (a
// process out of threads, memory or descriptors): `error` says why.
std::shared_ptr<Thread> start_thread(std::string name, Closure body, std::error_code& error);
// The same where the caller has no use for the reason: null when the thread could not be had.
std::shared_ptr<Thread> start_thread(std::string name, Closure body);

// Starts a thread named `name` that runs body and that nothing ever joins or waits for, for a
// call that may block for ever outside the runtime (a read of a volume whose server stopped
// answering): it ends when body returns, or with the process. Until the next reset of the runtime
// it counts as any thread the runtime started (virtual time stands still while it is busy); a
// reset ends its waits in the runtime with ThreadStopped like every thread's, but does not wait
// for it, and from then on it no longer counts. False, with body dropped, during a reset or when
// the kernel refuses the thread.
bool start_unjoined_thread(std::string name, Closure body);

}  // namespace platform::runtime
