/*
 * Keeps one chain of retries going however many starts fail: the first failure begins it, and each
 * retry either ends it or schedules the next.
 */
#include "media/registry/media_thread_shortage.h"

#include <utility>

#include "media/medium/media_log.h"
#include "platform/dispatch/thread_shortage.h"

void KVMediaThreadShortage::startFailed(const std::string& thread, std::error_code error) {
  KVLogError("%s: Cannot start the thread %s (%s); its work waits and the start is tried again", "KVMediaController",
             thread, error.message());
  platform::Clock::duration wait{};
  {
    std::lock_guard guard(lock_);
    ++failures_;
    if (std::exchange(retryScheduled_, true)) return;
    wait = delay_.next();
  }
  retryAfter(wait);
}

void KVMediaThreadShortage::retry() {
  uint64_t seen = 0;
  {
    std::lock_guard guard(lock_);
    seen = failures_;
  }
  const bool done = platform::dispatch::retry_starts();
  platform::Clock::duration wait{};
  {
    std::lock_guard guard(lock_);
    // A failure that came during the retry found the flag set and scheduled nothing, so a changed
    // count keeps the chain going.
    if (done && failures_ == seen) {
      retryScheduled_ = false;
      delay_.reset();
      return;
    }
    wait = delay_.next();
  }
  retryAfter(wait);
}

void KVMediaThreadShortage::retryAfter(platform::Clock::duration wait) {
  // The pending timer holds only a weak reference, so it does not keep this object alive.
  loop_->perform_after(wait, [weak = weak_from_this()] {
    if (std::shared_ptr<KVMediaThreadShortage> self = weak.lock()) self->retry();
  });
}
