// The runtime's scheduler: the one lock under which every run loop, queue and blocking primitive
// of the runtime keeps its state, the threads the runtime knows, and every wait. Because a wait,
// a wake-up and the fake clock's view of who is busy change together under that lock, virtual
// time can never move between a post and the wake-up it causes.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime/closure.h"

namespace platform::runtime {
class RunLoop;
}

namespace platform::runtime::detail {

class ThreadRecord;

enum class WakeReason { notified, timed_out, ready, stopped };

// One blocked call. It lives on the waiting thread's stack for the length of the wait.
struct Waiter {
  ThreadRecord* thread = nullptr;
  Clock::time_point deadline = no_deadline;
  // A run loop waits in poll() and is woken through this eventfd; other waits use the thread's
  // condition variable.
  int wake_fd = -1;
  bool blocked = false;
  WakeReason reason = WakeReason::notified;
};

// The waiters of one condition (a semaphore's count, a finished thread). Under the lock.
class WaitList {
 public:
  void add(Waiter* waiter) { waiters_.push_back(waiter); }
  void remove(Waiter* waiter);
  // Wakes the longest-waiting thread that is still blocked; false when none is.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

// Something that holds work of the runtime and gives it up when tests reset the runtime.
class Resettable {
 public:
  virtual ~Resettable() = default;
  // Under the lock: moves out all pending work, to be destroyed after the lock is released.
  virtual void drop_pending(std::vector<Closure>& dropped) = 0;
};

// What the runtime keeps about one thread: every thread that waits gets one; the main thread and
// the threads the runtime started are counted by the fake clock.
class ThreadRecord {
 public:
  std::string name;
  bool counted = false;          // the fake clock waits for this thread while it is busy
  bool runtime_started = false;  // a reset ends it (ThreadStopped)
  bool unjoined = false;         // nothing joins it: a reset neither waits for it nor counts it any more
  bool blocked = false;          // inside Scheduler::block
  bool finished = false;
  WaitList finish_waiters;
  std::condition_variable wake;
  std::thread thread;
  Closure body;
  std::shared_ptr<RunLoop> loop;      // its own loop (the main thread's is RunLoop::main())
  const void* current_queue = nullptr;  // the queue whose work it runs now, if any
};

class Scheduler {
 public:
  static Scheduler& instance();

  std::mutex& mutex() { return mutex_; }

  // The calling thread's record, made on first use.
  static ThreadRecord& current_thread();
  static std::shared_ptr<ThreadRecord> current_thread_shared();

  // Under the lock. Blocks the calling thread until a wake(), the deadline, or (for a run loop)
  // a descriptor of `fds` being ready: `fds` is polled with the lock released and its revents
  // are left filled in. On a thread the runtime started, raises ThreadStopped when tests reset,
  // unless the wait is not `stoppable` (it then ends as if woken).
  WakeReason block(std::unique_lock<std::mutex>& lock, Waiter& waiter, Clock::time_point deadline,
                   std::vector<pollfd>* fds = nullptr, bool stoppable = true);
  // Under the lock. Ends the wait of a blocked waiter; nothing when it no longer waits.
  void wake(Waiter& waiter, WakeReason reason = WakeReason::notified);
  // Under the lock. Waits on `list` until done() holds (true) or the deadline comes (done()).
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, WaitList& list, Clock::time_point deadline, Done done,
            bool stoppable = true) {
    while (!done()) {
      Waiter waiter;
      list.add(&waiter);
      WakeReason reason;
      try {
        reason = block(lock, waiter, deadline, nullptr, stoppable);
      } catch (...) {
        list.remove(&waiter);
        throw;
      }
      list.remove(&waiter);
      if (reason == WakeReason::timed_out) return done();
    }
    return true;
  }

  // Under the lock. Whether tests are resetting the runtime: no work is taken, no thread starts.
  bool stopping() const { return stopping_; }

  // The main thread's record, or null.
  ThreadRecord* main_thread() const { return main_thread_.load(std::memory_order_acquire); }
  // Binds the calling thread as the main thread.
  void bind_main_thread();
  // Under the lock: binds `thread` (null: none) as the main thread.
  void bind_main_thread_to(std::shared_ptr<ThreadRecord> thread);

  // Starts a counted thread running body; its record and run loop exist when this returns. During
  // a reset no thread starts: the record is finished and body is dropped. Null, with body dropped,
  // when the thread or its loop cannot be had (`error` says why).
  std::shared_ptr<ThreadRecord> start_thread(std::string name, Closure body, std::error_code& error);
  // Under the lock: starts a counted thread for `record` (whose loop, if it needs one before it
  // runs, is made already) running body, so that it counts as busy in the same step as the work
  // that needs it. False during a reset, or when the thread cannot be had (`error` says why):
  // body is then left with the caller, to drop after the lock, and nothing counts the thread.
  bool start_thread_locked(const std::shared_ptr<ThreadRecord>& record, Closure& body, std::error_code& error);
  // Joins the threads that have ended since the last look.
  void reap_finished_threads();
  // Starts a counted thread running body that nothing joins (runtime::start_unjoined_thread).
  // False during a reset, or when the thread cannot be had: body is dropped.
  bool start_unjoined_thread(std::string name, Closure body);

  // Under the lock: (un)registers something to empty on reset.
  void add_resettable(Resettable* resettable) { resettables_.push_back(resettable); }
  void remove_resettable(Resettable* resettable);

  // Tests: stops the runtime's threads, drops all pending work and sets the clock.
  void reset(bool fake_clock);
  void advance_fake_clock(Clock::duration duration);
  bool fake_clock() const;

 private:
  Scheduler() = default;
  void set_counted(ThreadRecord& thread, bool counted);
  void advance_if_idle();
  void unblock(Waiter& waiter, WakeReason reason);
  static void run_thread(std::shared_ptr<ThreadRecord> record);
  // A thread running run_thread for `record`, or the kernel's refusal of it.
  static std::error_code launch(const std::shared_ptr<ThreadRecord>& record, std::thread& thread);
  void stop_threads();

  std::mutex mutex_;
  bool stopping_ = false;
  bool fake_ = false;
  int running_ = 0;  // counted threads that are not blocked
  std::vector<Waiter*> blocked_;
  std::atomic<ThreadRecord*> main_thread_{nullptr};
  std::shared_ptr<ThreadRecord> main_thread_owner_;
  std::vector<std::shared_ptr<ThreadRecord>> threads_;  // started by the runtime, joined on reset
  std::vector<std::shared_ptr<ThreadRecord>> unjoined_;  // started by the runtime, never joined, still running
  std::condition_variable thread_finished_;             // for reset, in real time
  std::vector<Resettable*> resettables_;
};

}  // namespace platform::runtime::detail
