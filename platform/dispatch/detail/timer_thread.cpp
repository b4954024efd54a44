#include "platform/dispatch/detail/timer_thread.h"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/waiting_starts.h"
#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/thread.h"

namespace platform::dispatch::detail {
namespace {

using runtime::RunLoop;
using runtime::detail::Scheduler;

class TimerThread final : public WaitingStart,
                          public runtime::detail::Resettable,
                          public std::enable_shared_from_this<TimerThread> {
 public:
  static TimerThread& instance() {
    // Never destroyed: delayed work may be given while the process exits.
    static const std::shared_ptr<TimerThread>* timers = new std::shared_ptr<TimerThread>(create());
    return **timers;
  }

  void run_at(Clock::time_point when, runtime::Closure work) {
    std::error_code error;
    std::shared_ptr<RunLoop> loop;
    bool began_waiting = false;
    {
      std::lock_guard guard(lock_);
      loop = running_loop(error);
      if (!loop) began_waiting = hold(when, work);
    }
    if (loop) {
      loop->perform_at(when, std::move(work));
    } else if (began_waiting) {
      start_failed(weak_from_this(), timer_thread_name, error);
    }
    // Work that a reset dropped goes here, outside every lock.
  }

  bool start_again() override {
    std::error_code error;
    std::lock_guard guard(lock_);
    if (!holds_work()) return true;
    return running_loop(error) != nullptr;
  }

  void drop_pending(std::vector<runtime::Closure>& dropped) override {
    for (auto& [when, work] : held_) dropped.push_back(std::move(work));
    held_.clear();
  }

 private:
  static std::shared_ptr<TimerThread> create() {
    auto timers = std::make_shared<TimerThread>();
    std::lock_guard guard(Scheduler::instance().mutex());
    Scheduler::instance().add_resettable(timers.get());
    return timers;
  }

  // Under lock_: the loop of the timer thread, started when there is none (or a reset ended it),
  // with the work that waited for it; null when it cannot be started (`error` says why).
  std::shared_ptr<RunLoop> running_loop(std::error_code& error) {
    if (!thread_ || thread_->finished()) {
      std::shared_ptr<runtime::Thread> started =
          runtime::start_thread(timer_thread_name, [] { RunLoop::current()->run(); }, error);
      // None starts during a reset, which drops the work that waits.
      if (!started || started->finished()) return nullptr;
      thread_ = std::move(started);
      for (auto& [when, work] : take_held()) thread_->run_loop()->perform_at(when, std::move(work));
    }
    return thread_->run_loop();
  }

  // Under lock_: keeps work until the thread can be started; whether it is the first to wait.
  // During a reset work is left with the caller, to be dropped.
  bool hold(Clock::time_point when, runtime::Closure& work) {
    Scheduler& scheduler = Scheduler::instance();
    std::lock_guard guard(scheduler.mutex());
    if (scheduler.stopping()) return false;
    const bool first = held_.empty();
    held_.emplace(when, std::move(work));
    return first;
  }
  bool holds_work() const {
    std::lock_guard guard(Scheduler::instance().mutex());
    return !held_.empty();
  }
  std::multimap<Clock::time_point, runtime::Closure> take_held() {
    std::lock_guard guard(Scheduler::instance().mutex());
    return std::exchange(held_, {});
  }

  // Taken before the scheduler's lock.
  std::mutex lock_;
  std::shared_ptr<runtime::Thread> thread_;
  // Under the scheduler's lock, which a reset holds when it drops them: the work that waits for
  // the thread, by time (equal times in the order given).
  std::multimap<Clock::time_point, runtime::Closure> held_;
};

}  // namespace

void run_at(Clock::time_point when, runtime::Closure work) { TimerThread::instance().run_at(when, std::move(work)); }

}  // namespace platform::dispatch::detail
