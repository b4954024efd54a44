#include "platform/dispatch/queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/detail/timer_thread.h"
#include "platform/dispatch/detail/waiting_starts.h"
#include "platform/runtime/detail/hand_off.h"
#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/thread.h"

namespace platform::dispatch {
namespace {

using runtime::RunLoop;
using runtime::detail::Scheduler;
using runtime::detail::ThreadRecord;
using runtime::detail::WaitList;

constexpr int background_nice = 10;

// The threads and pending work of a serial queue (one worker) or a global queue (a pool).
class Workers final : public runtime::detail::Resettable,
                      public detail::WaitingStart,
                      public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::string label, size_t max_workers, int nice)
      : label_(std::move(label)), max_workers_(max_workers), nice_(nice) {}

  static std::shared_ptr<Workers> create(std::string label, size_t max_workers, int nice) {
    auto workers = std::make_shared<Workers>(std::move(label), max_workers, nice);
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    Scheduler::instance().add_resettable(workers.get());
    return workers;
  }

  ~Workers() override {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    Scheduler::instance().remove_resettable(this);
  }

  void drop_pending(std::vector<runtime::Closure>& dropped) override {
    for (runtime::Closure& work : items_) dropped.push_back(std::move(work));
    items_.clear();
    workers_ = 0;  // a reset has stopped them all
  }

  void enqueue(runtime::Closure work) {
    Scheduler& scheduler = Scheduler::instance();
    std::unique_lock<std::mutex> lock(scheduler.mutex());
    if (scheduler.stopping()) {
      lock.unlock();
      return;
    }
    items_.push_back(std::move(work));
    // A worker is woken, or started, in the same step as the work is queued, so that the fake
    // clock sees it busy at once.
    if (idle_.wake_one() || workers_ >= max_workers_) return;
    std::error_code error;
    runtime::Closure unstarted = start_worker(error);
    // Work is left waiting only where no worker serves it: a pool that cannot grow goes on with
    // the workers it has.
    const bool began_waiting = error && workers_ == 0 && !start_waiting_;
    if (began_waiting) start_waiting_ = true;
    lock.unlock();  // an unstarted worker's body may hold the last reference to this
    if (began_waiting) detail::start_failed(weak_from_this(), label_, error);
  }

  bool start_again() override {
    Scheduler& scheduler = Scheduler::instance();
    std::unique_lock<std::mutex> lock(scheduler.mutex());
    if (items_.empty() || workers_ > 0 || scheduler.stopping()) {
      start_waiting_ = false;
      return true;
    }
    std::error_code error;
    runtime::Closure unstarted = start_worker(error);
    lock.unlock();
    return !error;
  }

  // The serial queue's handle is gone: its worker ends once the work already given has run.
  void close() {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    closed_ = true;
    idle_.wake_all();
  }

  bool is_current() const { return Scheduler::current_thread().current_queue == this; }

 private:
  void serve() {
    if (nice_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_);
    Scheduler& scheduler = Scheduler::instance();
    ThreadRecord& self = Scheduler::current_thread();
    for (;;) {
      runtime::Closure work;
      {
        std::unique_lock<std::mutex> lock(scheduler.mutex());
        scheduler.wait(lock, idle_, no_deadline, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) {
          --workers_;
          return;
        }
        work = std::move(items_.front());
        items_.pop_front();
      }
      self.current_queue = this;
      work();
      self.current_queue = nullptr;
    }
  }

  // Under the lock: starts one more worker. The worker's body comes back when none started (a
  // reset, or the kernel's refusal in `error`), to be dropped after the lock.
  runtime::Closure start_worker(std::error_code& error) {
    auto record = std::make_shared<ThreadRecord>();
    record->name = label_;
    runtime::Closure body = [self = shared_from_this()] { self->serve(); };
    if (!Scheduler::instance().start_thread_locked(record, body, error)) return body;
    ++workers_;
    start_waiting_ = false;
    return {};
  }

  const std::string label_;
  const size_t max_workers_;
  const int nice_;
  // Under the scheduler's lock.
  std::deque<runtime::Closure> items_;
  WaitList idle_;
  size_t workers_ = 0;
  bool closed_ = false;
  bool start_waiting_ = false;  // its work waits for a worker that could not be started
};

class WorkerQueue final : public Queue {
 public:
  WorkerQueue(std::string label, size_t max_workers, int nice, bool serial)
      : Queue(label), workers_(Workers::create(std::move(label), max_workers, nice)), serial_(serial) {}
  ~WorkerQueue() override {
    if (serial_) workers_->close();
  }

  bool is_current() const override { return workers_->is_current(); }

 protected:
  void enqueue(Closure work) override { workers_->enqueue(std::move(work)); }
  void enqueue_at(Clock::time_point when, Closure work) override {
    detail::run_at(when, [workers = workers_, work = std::move(work)]() mutable { workers->enqueue(std::move(work)); });
  }

 private:
  std::shared_ptr<Workers> workers_;
  const bool serial_;
};

class MainQueue final : public Queue {
 public:
  MainQueue() : Queue("main") {}
  bool is_current() const override { return runtime::is_main_thread(); }

 protected:
  void enqueue(Closure work) override { RunLoop::main()->post(std::move(work)); }
  void enqueue_at(Clock::time_point when, Closure work) override { RunLoop::main()->perform_at(when, std::move(work)); }
};

size_t pool_size() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

Queue::~Queue() = default;

void Queue::async(Closure work) { enqueue(std::move(work)); }

void Queue::after(Clock::duration delay, Closure work) {
  if (delay <= Clock::duration::zero())
    enqueue(std::move(work));
  else
    enqueue_at(deadline_after(delay), std::move(work));
}

void Queue::sync(Closure work) { sync(std::move(work), no_deadline); }

bool Queue::sync(Closure work, Clock::time_point deadline) {
  if (is_current()) {
    work();
    return true;
  }
  return runtime::detail::hand_off_and_wait([this](Closure wrapped) { enqueue(std::move(wrapped)); },
                                            std::move(work), deadline);
}

std::shared_ptr<Queue> main_queue() {
  static const std::shared_ptr<Queue>* queue = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
  return *queue;
}

std::shared_ptr<Queue> global_queue(Priority priority) {
  static const std::shared_ptr<Queue>* queues[] = {
      new std::shared_ptr<Queue>(std::make_shared<WorkerQueue>("global.default", pool_size(), 0, false)),
      new std::shared_ptr<Queue>(
          std::make_shared<WorkerQueue>("global.background", pool_size(), background_nice, false)),
  };
  return *queues[priority == Priority::background ? 1 : 0];
}

std::shared_ptr<Queue> create_serial_queue(std::string label) {
  Scheduler::instance().reap_finished_threads();  // the workers of serial queues that have gone
  return std::make_shared<WorkerQueue>(std::move(label), 1, 0, true);
}

}  // namespace platform::dispatch
