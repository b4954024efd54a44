// The state behind a RunLoop, kept under the scheduler's lock.
#pragma once

#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/run_loop.h"
#include "platform/unique_descriptor.h"

namespace platform::runtime::detail {

class RunLoopCore final : public Resettable {
 public:
  // A loop that belongs to `owner`; with no owner, the main loop, which belongs to whichever
  // thread is bound as the main thread. Null when the descriptor that wakes it cannot be had
  // (`error` says why).
  static std::shared_ptr<RunLoop> create(ThreadRecord* owner, std::error_code& error);
  // The same for a thread that cannot go on without its loop: the error is raised
  // (std::system_error).
  static std::shared_ptr<RunLoop> create(ThreadRecord* owner);
  static RunLoopCore& of(RunLoop& loop) { return *loop.core_; }

  RunLoopCore(ThreadRecord* owner, UniqueDescriptor wake_fd);
  ~RunLoopCore() override;

  void drop_pending(std::vector<Closure>& dropped) override;
  // Under the lock: the owner has ended; pending and later work is dropped.
  void retire(std::vector<Closure>& dropped);

  void post(Closure work);
  TimerId perform_at(Clock::time_point when, Closure work, const void* owner, std::string key);
  bool cancel(TimerId id);
  size_t cancel_delayed(const void* owner, const std::string_view* key);
  size_t pending_delayed(const void* owner, std::string_view key) const;
  SourceId add_source(int fd, short events, std::function<void(short)> handler);
  bool remove_source(SourceId id);
  void stop();
  bool is_current() const;

  enum class PassResult { ran, idle, stopped };
  // One pass on the owner's thread: waits until something is ready or the deadline, then runs
  // what is ready.
  PassResult pass(Clock::time_point deadline);

 private:
  struct Timer {
    TimerId id;
    const void* owner;
    std::string key;
    Closure work;
  };
  struct Source {
    int fd;
    short events;
    std::shared_ptr<std::function<void(short)>> handler;
    // What poll() has reported and the handler has not been given yet. Some readiness is
    // reported to one poll() only (POLLPRI on /proc/self/mountinfo), so it is kept here from the
    // poll that saw it until the handler runs, even when that is a later pass.
    short reported = 0;
  };

  // Under the lock.
  void wake_if_waiting_past(Clock::time_point when);
  bool take_stop();
  bool stop_requested();
  std::vector<pollfd> poll_set(std::vector<SourceId>& ids) const;
  // Keeps what a poll() of poll_set(ids) reported, for the sources that are still there.
  void note_reported(const std::vector<SourceId>& ids, const std::vector<pollfd>& fds);
  bool any_reported() const;
  // The sources with reported events, in the order they were added.
  std::vector<SourceId> reported_sources() const;
  bool run_next_posted();
  bool run_next_timer(Clock::time_point now, TimerId before);
  // Hands the source its reported events; false when it has none (or has gone).
  bool run_source(SourceId id);

  ThreadRecord* owner_;
  UniqueDescriptor wake_fd_;
  bool dead_ = false;
  bool stop_requested_ = false;
  std::deque<Closure> posted_;
  std::multimap<Clock::time_point, Timer> timers_;  // equal times keep their scheduling order
  std::map<SourceId, Source> sources_;
  uint64_t next_id_ = 1;
  Waiter* waiter_ = nullptr;  // while the owner waits in a pass
};

}  // namespace platform::runtime::detail
