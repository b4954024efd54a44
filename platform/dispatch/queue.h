// Dispatch queues: work handed to a queue runs later on a thread of the runtime.
//
// - A serial queue runs its work one item at a time, in the order given, on a thread of its own
//   that is named after the queue's label (cut to the 15 bytes Linux keeps) and started when the
//   first work comes.
// - The global queues run several items at once on a pool of worker threads, one pool per priority
//   (at most as many workers as the machine has processors, at least two). Background workers run
//   at nice 10: they yield to everything else but are never starved outright, as a scheduling
//   class of idle priority could starve them on a busy machine.
// - The main queue runs its work on the main thread's run loop, in one order with everything else
//   posted there, so only while the main thread runs its loop.
// Work is never lost for want of a thread: what a queue does when the kernel refuses it one is in
// thread_shortage.h.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/runtime/closure.h"

namespace platform::dispatch {

using platform::runtime::Closure;

enum class Priority { default_priority, background };

class Queue {
 public:
  virtual ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  // Any thread. Runs work later on the queue. Dropped while tests reset the runtime.
  void async(Closure work);
  // Any thread. Runs work on the queue once `delay` has passed (0: as async).
  void after(Clock::duration delay, Closure work);
  // Any thread. Runs work on the queue and returns when it has run. Called from the queue itself
  // (the main thread for the main queue, the queue's own work for the others) it runs work at once
  // instead of waiting for itself, so a hop to the main thread made on the main thread cannot
  // deadlock.
  void sync(Closure work);
  // Timed form: false when the deadline came before work began; it then never runs. Work that
  // has begun is waited for to its end.
  bool sync(Closure work, Clock::time_point deadline);
  // Whether the calling thread is running work of this queue (the main thread, for the main queue).
  virtual bool is_current() const = 0;

 protected:
  explicit Queue(std::string label) : label_(std::move(label)) {}
  // Hands work to the queue's threads.
  virtual void enqueue(Closure work) = 0;
  // Hands work to the queue's threads at `when`.
  virtual void enqueue_at(Clock::time_point when, Closure work) = 0;

 private:
  std::string label_;
};

// The queue of the main thread.
std::shared_ptr<Queue> main_queue();
// The global queue of that priority.
std::shared_ptr<Queue> global_queue(Priority priority = Priority::default_priority);
// A new serial queue. Work already on it keeps it alive until that work has run.
std::shared_ptr<Queue> create_serial_queue(std::string label);

}  // namespace platform::dispatch
