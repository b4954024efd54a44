/*
 * Runs posted work, timers and descriptor handlers on the thread that owns a loop. RunLoop is a
 * thin front that checks the calling thread and repeats passes, while RunLoopCore holds the
 * queues. Other threads change those queues under the scheduler's mutex and wake the loop through
 * waiter_, which is set only while a pass waits. A pass waits if nothing is ready, fixes what it
 * will run, then takes each item out under the mutex and runs it unlocked. A stop is a flag that
 * the next check consumes.
 */
#include "platform/runtime/run_loop.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/runtime/detail/refused_starts.h"
#include "platform/runtime/detail/run_loop_core.h"

namespace platform::runtime {
namespace detail {

// Reports failure through error and a null result; the overload below turns that into an
// exception. A null owner makes the main thread's loop.
std::shared_ptr<RunLoop> RunLoopCore::create(ThreadRecord* owner, std::error_code& error) {
  error = refused_start(owner != nullptr ? owner->name : std::string_view(), testing::StartStep::run_loop);
  if (error) return nullptr;
  UniqueDescriptor wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  // RunLoop's constructor is private and open to RunLoopCore as a friend, so std::make_shared
  // could not call it.
  return std::shared_ptr<RunLoop>(new RunLoop(std::make_unique<RunLoopCore>(owner, std::move(wake_fd))));
}

std::shared_ptr<RunLoop> RunLoopCore::create(ThreadRecord* owner) {
  std::error_code error;
  std::shared_ptr<RunLoop> loop = create(owner, error);
  if (!loop) throw std::system_error(error, "eventfd for a run loop");
  return loop;
}

// Registers this object's address with the scheduler, so the core must stay where it is until the
// destructor has taken the address off again.
RunLoopCore::RunLoopCore(ThreadRecord* owner, UniqueDescriptor wake_fd) : owner_(owner), wake_fd_(std::move(wake_fd)) {
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  scheduler.add_resettable(this);
}

RunLoopCore::~RunLoopCore() {
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  scheduler.remove_resettable(this);
}

// Moves the closures out instead of destroying them, so that the caller can let them go after
// releasing the mutex: their destructors may run code that takes it again. Takes no lock itself.
// Ids go on counting from where they were, so an old id cannot match a later timer.
void RunLoopCore::drop_pending(std::vector<Closure>& dropped) {
  for (Closure& work : posted_) dropped.push_back(std::move(work));
  posted_.clear();
  for (auto& [when, timer] : timers_) dropped.push_back(std::move(timer.work));
  timers_.clear();
  // A source's handler is no Closure, so it is wrapped in one that does nothing and only keeps the
  // handler alive until dropped is cleared.
  for (auto& [id, source] : sources_) dropped.push_back([handler = std::move(source.handler)] {});
  sources_.clear();
  stop_requested_ = false;
}

// Unlike drop_pending alone, this also closes the loop to new work: post then drops its work, and
// perform_at and add_source return 0.
void RunLoopCore::retire(std::vector<Closure>& dropped) {
  dead_ = true;
  drop_pending(dropped);
}

// Needs the mutex held. A timer due at or after the end of the current wait needs no wake, as the
// next pass looks at the timers anyway: with a wait until second 10, a timer for second 5 wakes
// the loop and one for second 20 does not.
void RunLoopCore::wake_if_waiting_past(Clock::time_point when) {
  if (waiter_ != nullptr && when < waiter_->deadline) Scheduler::instance().wake(*waiter_);
}

void RunLoopCore::post(Closure work) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  if (dead_) {
    lock.unlock();
    return;  // work goes here, outside the lock
  }
  posted_.push_back(std::move(work));
  if (waiter_ != nullptr) scheduler.wake(*waiter_);
}

TimerId RunLoopCore::perform_at(Clock::time_point when, Closure work, const void* owner, std::string key) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  if (dead_) {
    lock.unlock();
    return 0;
  }
  // Timers and sources draw from one counter, and pass() relies on its order to tell timers
  // scheduled during the pass from older ones.
  TimerId id = next_id_++;
  timers_.emplace(when, Timer{id, owner, std::move(key), std::move(work)});
  wake_if_waiting_past(when);
  return id;
}

bool RunLoopCore::cancel(TimerId id) {
  // Declared before the lock so that it is destroyed after the unlock; the work's destructor may
  // call back into the loop.
  Closure cancelled;
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const auto& entry) { return entry.second.id == id; });
  if (it == timers_.end()) return false;
  cancelled = std::move(it->second.work);
  timers_.erase(it);
  return true;
}

// A null key matches whatever key a timer has, while an empty one matches only timers filed
// without a key. A null owner likewise matches the timers filed without an owner.
size_t RunLoopCore::cancel_delayed(const void* owner, const std::string_view* key) {
  std::vector<Closure> cancelled;
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.owner == owner && (key == nullptr || it->second.key == *key)) {
      cancelled.push_back(std::move(it->second.work));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  return cancelled.size();
}

size_t RunLoopCore::pending_delayed(const void* owner, std::string_view key) const {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  return std::count_if(timers_.begin(), timers_.end(),
                       [&](const auto& entry) { return entry.second.owner == owner && entry.second.key == key; });
}

SourceId RunLoopCore::add_source(int fd, short events, std::function<void(short)> handler) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  if (dead_) {
    lock.unlock();
    return 0;
  }
  SourceId id = next_id_++;
  // The handler is shared so that run_source can hold on to it during a call even if the source is
  // removed meanwhile.
  sources_.emplace(id, Source{fd, events, std::make_shared<std::function<void(short)>>(std::move(handler))});
  if (waiter_ != nullptr) scheduler.wake(*waiter_);  // to poll the new descriptor too
  return id;
}

bool RunLoopCore::remove_source(SourceId id) {
  // Outlives the lock, so a handler whose last reference this is gets destroyed with the mutex
  // free.
  std::shared_ptr<std::function<void(short)>> handler;
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  auto it = sources_.find(id);
  if (it == sources_.end()) return false;
  handler = std::move(it->second.handler);
  sources_.erase(it);
  // Stop polling it now: its owner may close the descriptor as soon as this returns.
  if (waiter_ != nullptr) scheduler.wake(*waiter_);
  return true;
}

void RunLoopCore::stop() {
  Scheduler& scheduler = Scheduler::instance();
  std::lock_guard<std::mutex> lock(scheduler.mutex());
  stop_requested_ = true;
  if (waiter_ != nullptr) scheduler.wake(*waiter_);
}

// A null owner_ marks the main loop, whose thread is looked up at each call because it may be
// bound after the loop was made.
bool RunLoopCore::is_current() const {
  ThreadRecord& self = Scheduler::current_thread();
  return owner_ != nullptr ? owner_ == &self : Scheduler::instance().main_thread() == &self;
}

// Needs the mutex held. Reading clears the flag, so one stop ends one run: with nested runs, the
// one that checks first takes it and the outer run goes on. Several stops before a check count as
// one.
bool RunLoopCore::take_stop() {
  bool stop = stop_requested_;
  stop_requested_ = false;
  return stop;
}

bool RunLoopCore::stop_requested() {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  return take_stop();
}

// Entry 0 is the wake descriptor, with 0 as its id, so that fds[i] and ids[i] describe the same
// source from index 1 on. Needs the mutex held.
std::vector<pollfd> RunLoopCore::poll_set(std::vector<SourceId>& ids) const {
  std::vector<pollfd> fds{{wake_fd_.get(), POLLIN, 0}};
  ids.assign(1, 0);
  for (const auto& [id, source] : sources_) {
    fds.push_back({source.fd, source.events, 0});
    ids.push_back(id);
  }
  return fds;
}

void RunLoopCore::note_reported(const std::vector<SourceId>& ids, const std::vector<pollfd>& fds) {
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    auto it = sources_.find(ids[i]);
    // Events add up until run_source takes them: POLLIN from the wait and POLLPRI from the later
    // poll reach the handler together. Sources removed since the poll set was built are skipped.
    if (it != sources_.end() && it->second.fd == fds[i].fd) it->second.reported |= fds[i].revents;
  }
}

bool RunLoopCore::any_reported() const {
  return std::any_of(sources_.begin(), sources_.end(), [](const auto& entry) { return entry.second.reported != 0; });
}

std::vector<SourceId> RunLoopCore::reported_sources() const {
  std::vector<SourceId> ready;
  for (const auto& [id, source] : sources_)
    if (source.reported != 0) ready.push_back(id);
  return ready;
}

// The work leaves the queue before it runs, so a nested run started by it cannot run it a second
// time.
bool RunLoopCore::run_next_posted() {
  Closure work;
  {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    if (posted_.empty()) return false;
    work = std::move(posted_.front());
    posted_.pop_front();
  }
  work();
  return true;
}

bool RunLoopCore::run_next_timer(Clock::time_point now, TimerId before) {
  Closure work;
  {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    // The range up to upper_bound(now) holds the timers due at or before now. With before at 7, a
    // due timer with id 5 runs, while one with id 7, scheduled during this pass, is passed over.
    // The search starts afresh on each call because the work may have changed timers_.
    auto it = std::find_if(timers_.begin(), timers_.upper_bound(now),
                           [&](const auto& entry) { return entry.second.id < before; });
    if (it == timers_.upper_bound(now)) return false;
    work = std::move(it->second.work);
    timers_.erase(it);
  }
  work();
  return true;
}

bool RunLoopCore::run_source(SourceId id) {
  std::shared_ptr<std::function<void(short)>> handler;
  short revents = 0;
  {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    auto it = sources_.find(id);
    if (it == sources_.end()) return false;  // removed by work earlier in this pass
    handler = it->second.handler;
    // Cleared before the call, so that a nested pass does not deliver the same events again and
    // events noted during the handler are kept for a later pass.
    revents = std::exchange(it->second.reported, 0);
  }
  // A nested run has already delivered them.
  if (revents == 0) return false;
  (*handler)(revents);
  return true;
}

// Waits at most until deadline, and only when nothing is ready on entry. Call it on the loop's own
// thread without the mutex held.
RunLoopCore::PassResult RunLoopCore::pass(Clock::time_point deadline) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  if (take_stop()) return PassResult::stopped;
  std::vector<SourceId> ids;
  std::vector<pollfd> fds = poll_set(ids);
  bool timer_due = !timers_.empty() && timers_.begin()->first <= Clock::now();
  if (posted_.empty() && !timer_due && !any_reported()) {
    // With a deadline 100 ms away and the first timer due in 30 ms, the wait ends after 30 ms.
    Clock::time_point until = timers_.empty() ? deadline : std::min(deadline, timers_.begin()->first);
    Waiter waiter;
    waiter.wake_fd = wake_fd_.get();
    // Points at a local variable, so it must be null again before this block is left, by exception
    // too, or another thread would wake a waiter that no longer exists.
    waiter_ = &waiter;
    try {
      scheduler.block(lock, waiter, until, &fds);
    } catch (...) {
      waiter_ = nullptr;
      throw;
    }
    waiter_ = nullptr;
    // What the wait saw is the sources' to handle, whatever ended the wait.
    note_reported(ids, fds);
    if (take_stop()) return PassResult::stopped;
    fds = poll_set(ids);  // sources may have come and gone during the wait
  }
  // What this pass runs is fixed now: work posted and timers scheduled while it runs wait for the
  // next pass, so that work that posts more cannot starve the timers and sources.
  size_t posted = posted_.size();
  TimerId scheduled_before = next_id_;
  Clock::time_point now = Clock::now();
  lock.unlock();
  // The zero timeout only collects what is ready now, which is needed because a pass with posted
  // work or a due timer never waited. It runs unlocked, so a source may vanish meanwhile;
  // note_reported allows for that.
  const bool polled = fds.size() > 1 && poll(fds.data(), fds.size(), 0) > 0;
  lock.lock();
  if (polled) note_reported(ids, fds);
  const std::vector<SourceId> ready = reported_sources();
  lock.unlock();

  bool ran = false;
  // The count is an upper bound: if three were posted and the first posts a fourth, the fourth
  // stays queued. A nested run may empty the queue earlier, which ends the loop.
  for (size_t i = 0; i < posted && run_next_posted(); ++i) {
    ran = true;
    // What has not run yet stays in posted_, timers_ and the sources' reported events for the next
    // pass.
    if (stop_requested()) return PassResult::stopped;
  }
  while (run_next_timer(now, scheduled_before)) {
    ran = true;
    if (stop_requested()) return PassResult::stopped;
  }
  for (SourceId id : ready) {
    if (!run_source(id)) continue;
    ran = true;
    if (stop_requested()) return PassResult::stopped;
  }
  return ran ? PassResult::ran : PassResult::idle;
}

}  // namespace detail

using detail::RunLoopCore;
using detail::Scheduler;

std::shared_ptr<RunLoop> RunLoop::current() {
  detail::ThreadRecord& self = Scheduler::current_thread();
  if (Scheduler::instance().main_thread() == &self) return main();
  // Only the thread itself sets its own loop; a started thread's loop was made before it ran.
  if (!self.loop) self.loop = RunLoopCore::create(&self);
  return self.loop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
  // The pointer is never deleted, so the loop stays usable while static objects are destroyed at
  // exit. If create throws, the next call tries again.
  static const std::shared_ptr<RunLoop>* main_loop = new std::shared_ptr<RunLoop>(RunLoopCore::create(nullptr));
  return *main_loop;
}

RunLoop::RunLoop(std::unique_ptr<detail::RunLoopCore> core) : core_(std::move(core)) {}
RunLoop::~RunLoop() = default;

void RunLoop::post(Closure work) { core_->post(std::move(work)); }

TimerId RunLoop::perform_after(Clock::duration delay, Closure work, const void* owner, std::string key) {
  // A negative delay counts as zero.
  return core_->perform_at(deadline_after(std::max(delay, Clock::duration::zero())), std::move(work), owner,
                           std::move(key));
}

TimerId RunLoop::perform_at(Clock::time_point when, Closure work, const void* owner, std::string key) {
  return core_->perform_at(when, std::move(work), owner, std::move(key));
}

bool RunLoop::cancel(TimerId id) { return core_->cancel(id); }

size_t RunLoop::cancel_delayed(const void* owner, std::string_view key) { return core_->cancel_delayed(owner, &key); }

size_t RunLoop::cancel_delayed(const void* owner) { return core_->cancel_delayed(owner, nullptr); }

size_t RunLoop::pending_delayed(const void* owner, std::string_view key) const {
  return core_->pending_delayed(owner, key);
}

SourceId RunLoop::add_descriptor_source(int fd, short events, std::function<void(short revents)> handler) {
  return core_->add_source(fd, events, std::move(handler));
}

bool RunLoop::remove_source(SourceId id) { return core_->remove_source(id); }

RunResult RunLoop::run_until(Clock::time_point deadline) {
  if (!is_current()) return RunResult::not_owner;
  // The pass comes before the clock check, so a deadline already past still serves once what is
  // ready.
  do {
    if (core_->pass(deadline) == RunLoopCore::PassResult::stopped) return RunResult::stopped;
  } while (Clock::now() < deadline);
  return RunResult::timed_out;
}

RunResult RunLoop::run_for(Clock::duration duration) { return run_until(deadline_after(duration)); }

// Unlike the overload above, a deadline already past runs no pass. On another thread it returns
// false without asking done().
bool RunLoop::run_until(Clock::time_point deadline, const std::function<bool()>& done) {
  if (!is_current()) return false;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // A stop does not decide the answer: the condition may have come true in the same pass.
    if (core_->pass(deadline) == RunLoopCore::PassResult::stopped) return done();
  }
  return true;
}

RunResult RunLoop::run() { return run_until(no_deadline); }

RunResult RunLoop::run_once(Clock::time_point deadline) {
  if (!is_current()) return RunResult::not_owner;
  for (;;) {
    switch (core_->pass(deadline)) {
      case RunLoopCore::PassResult::stopped:
        return RunResult::stopped;
      case RunLoopCore::PassResult::ran:
        return RunResult::handled;
      case RunLoopCore::PassResult::idle:
        // A pass can be idle before the deadline, for instance when remove_source woke it, so the
        // loop waits again.
        if (Clock::now() >= deadline) return RunResult::timed_out;
    }
  }
}

void RunLoop::stop() { core_->stop(); }

bool RunLoop::is_current() const { return core_->is_current(); }

}  // namespace platform::runtime
