#include "platform/runtime/detail/scheduler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/runtime/detail/fake_clock.h"
#include "platform/runtime/detail/refused_starts.h"
#include "platform/runtime/detail/run_loop_core.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"

namespace platform::runtime::detail {
namespace {

// How long a reset waits, in real time, for a thread to end before it gives up on the process.
constexpr std::chrono::seconds stop_limit(60);

std::chrono::steady_clock::time_point steady_time(Clock::time_point when) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(when.time_since_epoch()));
}

void drain_eventfd(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

// The calling thread's record; its end tells the scheduler that the thread is gone.
struct CurrentThread {
  std::shared_ptr<ThreadRecord> record;
  ~CurrentThread();
};
thread_local CurrentThread current;

}  // namespace

void WaitList::remove(Waiter* waiter) { std::erase(waiters_, waiter); }

bool WaitList::wake_one() {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (!(*it)->blocked) continue;  // timed out and about to look again on its own
    Waiter* waiter = *it;
    waiters_.erase(it);
    Scheduler::instance().wake(*waiter);
    return true;
  }
  return false;
}

void WaitList::wake_all() {
  std::vector<Waiter*> waiters;
  waiters.swap(waiters_);
  for (Waiter* waiter : waiters) Scheduler::instance().wake(*waiter);
}

Scheduler& Scheduler::instance() {
  // Never destroyed: threads of the runtime may still run while the process exits.
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

ThreadRecord& Scheduler::current_thread() { return *current_thread_shared(); }

std::shared_ptr<ThreadRecord> Scheduler::current_thread_shared() {
  if (!current.record) current.record = std::make_shared<ThreadRecord>();
  return current.record;
}

CurrentThread::~CurrentThread() {
  if (!record) return;
  Scheduler& scheduler = Scheduler::instance();
  std::vector<Closure> dropped;
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  if (scheduler.main_thread() == record.get()) scheduler.bind_main_thread_to(nullptr);
  if (record->loop && !record->finished) RunLoopCore::of(*record->loop).retire(dropped);
  lock.unlock();
}

WakeReason Scheduler::block(std::unique_lock<std::mutex>& lock, Waiter& waiter, Clock::time_point deadline,
                            std::vector<pollfd>* fds, bool stoppable) {
  ThreadRecord& self = current_thread();
  if (stopping_ && self.runtime_started && stoppable) throw ThreadStopped{};
  if (deadline <= Clock::now()) return WakeReason::timed_out;
  waiter.thread = &self;
  waiter.deadline = deadline;
  waiter.blocked = true;
  blocked_.push_back(&waiter);
  self.blocked = true;
  if (self.counted) --running_;
  if (waiter.wake_fd >= 0) drain_eventfd(waiter.wake_fd);
  advance_if_idle();
  while (waiter.blocked) {
    bool timed = !fake_ && deadline != no_deadline;
    if (fds != nullptr) {
      timespec timeout{};
      if (timed) {
        auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        timeout.tv_nsec = (left - std::chrono::seconds(timeout.tv_sec)).count();
      }
      lock.unlock();
      int ready = ppoll(fds->data(), fds->size(), timed ? &timeout : nullptr, nullptr);
      lock.lock();
      if (!waiter.blocked) break;
      bool source_ready = false;
      for (size_t i = 0; ready > 0 && i < fds->size(); ++i)
        source_ready |= (*fds)[i].fd != waiter.wake_fd && (*fds)[i].revents != 0;
      if (source_ready)
        unblock(waiter, WakeReason::ready);
      else if (timed && Clock::now() >= deadline)
        unblock(waiter, WakeReason::timed_out);
    } else if (timed) {
      self.wake.wait_until(lock, steady_time(deadline));
      if (waiter.blocked && Clock::now() >= deadline) unblock(waiter, WakeReason::timed_out);
    } else {
      self.wake.wait(lock);
    }
  }
  if (waiter.reason == WakeReason::stopped && stoppable) throw ThreadStopped{};
  return waiter.reason;
}

void Scheduler::wake(Waiter& waiter, WakeReason reason) {
  if (waiter.blocked) unblock(waiter, reason);
}

void Scheduler::unblock(Waiter& waiter, WakeReason reason) {
  std::erase(blocked_, &waiter);
  waiter.blocked = false;
  waiter.reason = reason;
  ThreadRecord& thread = *waiter.thread;
  thread.blocked = false;
  if (thread.counted) ++running_;
  if (waiter.wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(waiter.wake_fd, &one, sizeof one);
  } else {
    thread.wake.notify_one();
  }
}

void Scheduler::set_counted(ThreadRecord& thread, bool counted) {
  if (thread.counted == counted) return;
  thread.counted = counted;
  if (thread.blocked) return;
  running_ += counted ? 1 : -1;
  if (!counted) advance_if_idle();
}

// With the fake clock, the moment the last counted thread waits is the moment time may jump: to
// the earliest deadline of any wait, waking every wait due then.
void Scheduler::advance_if_idle() {
  if (!fake_ || running_ > 0 || blocked_.empty()) return;
  Clock::time_point next = no_deadline;
  for (const Waiter* waiter : blocked_) next = std::min(next, waiter->deadline);
  if (next == no_deadline) return;
  if (next > Clock::now()) fake_clock_nanoseconds.store(next.time_since_epoch().count(), std::memory_order_release);
  std::vector<Waiter*> due;
  for (Waiter* waiter : blocked_)
    if (waiter->deadline <= next) due.push_back(waiter);
  for (Waiter* waiter : due) unblock(*waiter, WakeReason::timed_out);
}

void Scheduler::bind_main_thread() {
  std::shared_ptr<ThreadRecord> self = current_thread_shared();
  std::lock_guard<std::mutex> lock(mutex_);
  bind_main_thread_to(self);
}

void Scheduler::bind_main_thread_to(std::shared_ptr<ThreadRecord> thread) {
  ThreadRecord* old = main_thread_.load(std::memory_order_relaxed);
  if (old == thread.get()) return;
  if (thread) set_counted(*thread, true);
  main_thread_.store(thread.get(), std::memory_order_release);
  if (old != nullptr && !old->runtime_started) set_counted(*old, false);
  main_thread_owner_ = std::move(thread);
}

std::shared_ptr<ThreadRecord> Scheduler::start_thread(std::string name, Closure body, std::error_code& error) {
  reap_finished_threads();
  auto record = std::make_shared<ThreadRecord>();
  record->name = std::move(name);
  record->loop = RunLoopCore::create(record.get(), error);
  if (!record->loop) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start_thread_locked(record, body, error)) {
    lock.unlock();  // body, and the loop of a thread that could not be had, go outside the lock
    if (error) return nullptr;
  }
  return record;
}

bool Scheduler::start_thread_locked(const std::shared_ptr<ThreadRecord>& record, Closure& body, std::error_code& error) {
  error.clear();
  record->runtime_started = true;
  if (stopping_) {
    record->finished = true;
    std::vector<Closure> none;
    if (record->loop) RunLoopCore::of(*record->loop).retire(none);
    return false;
  }
  record->body = std::move(body);
  error = launch(record, record->thread);
  if (error) {
    body = std::move(record->body);
    return false;
  }
  // Busy from now on, so that time cannot move before it first waits: the new thread waits for
  // this lock before it does anything of the runtime.
  set_counted(*record, true);
  threads_.push_back(record);
  return true;
}

bool Scheduler::start_unjoined_thread(std::string name, Closure body) {
  auto record = std::make_shared<ThreadRecord>();
  record->name = std::move(name);
  record->runtime_started = true;
  record->unjoined = true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    lock.unlock();
    body = Closure();  // dropped outside the lock: it may own what posts work
    return false;
  }
  record->body = std::move(body);
  std::thread thread;
  if (launch(record, thread)) {
    body = std::move(record->body);
    lock.unlock();
    body = Closure();
    return false;
  }
  thread.detach();
  set_counted(*record, true);  // busy from now on, as a thread the runtime started
  unjoined_.push_back(record);
  return true;
}

std::error_code Scheduler::launch(const std::shared_ptr<ThreadRecord>& record, std::thread& thread) {
  if (std::error_code refused = refused_start(record->name, testing::StartStep::thread)) return refused;
  try {
    thread = std::thread(&Scheduler::run_thread, record);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void Scheduler::run_thread(std::shared_ptr<ThreadRecord> record) {
  current.record = record;
  set_current_thread_name(record->name);
  try {
    record->body();
  } catch (const ThreadStopped&) {
  }
  record->body = Closure();
  Scheduler& scheduler = instance();
  std::vector<Closure> dropped;
  std::lock_guard<std::mutex> lock(scheduler.mutex_);
  record->finished = true;
  if (record->loop) RunLoopCore::of(*record->loop).retire(dropped);
  // Those waiting for the end count as busy before this thread stops counting, so that its end
  // cannot look like a moment when everyone waits.
  record->finish_waiters.wake_all();
  scheduler.set_counted(*record, false);
  // One that no longer counted (nothing joins it and a reset has passed) may have been woken
  // alone by a jump of virtual time: everyone else still waits, and its end lets time go on.
  scheduler.advance_if_idle();
  if (record->unjoined) std::erase(scheduler.unjoined_, record);
  scheduler.thread_finished_.notify_all();
}

void Scheduler::reap_finished_threads() {
  std::vector<std::shared_ptr<ThreadRecord>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto done = std::stable_partition(threads_.begin(), threads_.end(), [](const auto& t) { return !t->finished; });
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(threads_.end()));
    threads_.erase(done, threads_.end());
  }
  for (auto& thread : finished)
    if (thread->thread.joinable()) thread->thread.join();
}

void Scheduler::remove_resettable(Resettable* resettable) { std::erase(resettables_, resettable); }

void Scheduler::stop_threads() {
  // What the wait goes over: a copy of the list of threads, because the wait lets go of the lock
  // and a thread that starts another meanwhile reaps the finished ones from threads_. The copy may
  // then hold the last reference to a reaped thread, whose run loop takes the lock as it goes, so
  // the copy goes only after the lock has been let go.
  std::vector<std::shared_ptr<ThreadRecord>> running;
  std::vector<std::shared_ptr<ThreadRecord>> threads;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    std::vector<Waiter*> stopped;
    for (Waiter* waiter : blocked_)
      if (waiter->thread->runtime_started) stopped.push_back(waiter);
    for (Waiter* waiter : stopped) unblock(*waiter, WakeReason::stopped);
    // A thread that nothing joins may be held outside the runtime for ever (a call to a volume
    // that does not answer): the reset does not wait for it, and from now on it holds no one's
    // virtual time still. Its waits in the runtime have just been ended like everyone's.
    for (const auto& thread : unjoined_) set_counted(*thread, false);
    auto limit = std::chrono::steady_clock::now() + stop_limit;
    running = threads_;
    for (const auto& thread : running) {
      if (!thread_finished_.wait_until(lock, limit, [&] { return thread->finished; })) {
        std::fprintf(stderr, "runtime reset: thread \"%s\" did not stop within %lld s\n", thread->name.c_str(),
                     static_cast<long long>(stop_limit.count()));
        std::abort();
      }
    }
    threads.swap(threads_);
  }
  for (auto& thread : threads)
    if (thread->thread.joinable()) thread->thread.join();
}

void Scheduler::reset(bool fake_clock) {
  stop_threads();
  for (;;) {
    // Dropped work may own objects whose destructors post more: drop until nothing is left.
    std::vector<Closure> dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    for (Resettable* resettable : resettables_) resettable->drop_pending(dropped);
    if (dropped.empty()) {
      fake_ = fake_clock;
      fake_clock_nanoseconds.store(testing::fake_clock_start.time_since_epoch().count(), std::memory_order_release);
      fake_clock_active.store(fake_clock, std::memory_order_release);
      stopping_ = false;
      // Waits of other threads measured their deadlines on the old clock: let them look again.
      std::vector<Waiter*> all = blocked_;
      for (Waiter* waiter : all) unblock(*waiter, WakeReason::notified);
      break;
    }
    lock.unlock();
  }
  bind_main_thread();
}

void Scheduler::advance_fake_clock(Clock::duration duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fake_) return;
  Clock::time_point now = Clock::now() + duration;
  fake_clock_nanoseconds.store(now.time_since_epoch().count(), std::memory_order_release);
  std::vector<Waiter*> due;
  for (Waiter* waiter : blocked_)
    if (waiter->deadline <= now) due.push_back(waiter);
  for (Waiter* waiter : due) unblock(*waiter, WakeReason::timed_out);
}

bool Scheduler::fake_clock() const { return fake_clock_active.load(std::memory_order_acquire); }

}  // namespace platform::runtime::detail
