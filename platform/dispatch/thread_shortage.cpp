/*
 * Keeps a process-wide list of the starts that failed. start_failed adds an entry and tells the
 * handler; retry_starts takes the list, tries each entry and puts back those that still fail. Both
 * let go of the list's lock before calling out, so a handler or a start can come back here without
 * deadlock.
 */
#include "platform/dispatch/thread_shortage.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/waiting_starts.h"

namespace platform::dispatch {
namespace {

struct Shortage {
  std::mutex lock;
  StartFailureHandler handler;
  std::vector<std::weak_ptr<detail::WaitingStart>> waiting;
};

// Never destroyed: queues may give work while the process exits.
Shortage& shortage() {
  static Shortage* state = new Shortage;
  return *state;
}

// Compares ownership, which works for expired pointers too and takes no reference.
bool same(const std::weak_ptr<detail::WaitingStart>& a, const std::weak_ptr<detail::WaitingStart>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Under the lock.
void keep(std::vector<std::weak_ptr<detail::WaitingStart>>& list, const std::weak_ptr<detail::WaitingStart>& waiting) {
  for (const auto& kept : list)
    if (same(kept, waiting)) return;
  list.push_back(waiting);
}

}  // namespace

void set_start_failure_handler(StartFailureHandler handler) {
  Shortage& state = shortage();
  std::lock_guard guard(state.lock);
  // The old handler leaves in the parameter, which outlives the guard, so it is destroyed outside
  // the lock.
  std::swap(state.handler, handler);
}

bool retry_starts() {
  Shortage& state = shortage();
  std::vector<std::weak_ptr<detail::WaitingStart>> tried;
  {
    std::lock_guard guard(state.lock);
    tried.swap(state.waiting);
  }
  std::vector<std::weak_ptr<detail::WaitingStart>> still;
  for (const auto& weak : tried)
    if (std::shared_ptr<detail::WaitingStart> waiting = weak.lock(); waiting && !waiting->start_again()) still.push_back(weak);
  std::lock_guard guard(state.lock);
  // The same entry may have been added by start_failed during the attempts, so duplicates are
  // checked again.
  for (const auto& weak : still) keep(state.waiting, weak);
  return state.waiting.empty();
}

namespace detail {

void start_failed(std::weak_ptr<WaitingStart> waiting, const std::string& thread, std::error_code error) {
  Shortage& state = shortage();
  StartFailureHandler handler;
  {
    std::lock_guard guard(state.lock);
    keep(state.waiting, waiting);
    handler = state.handler;
  }
  if (handler) handler(thread, error);
}

}  // namespace detail
}  // namespace platform::dispatch
