#include "foundation/log_flusher.h"

#include <thread>

#include "foundation/buffered_logger.h"
#include "platform/io_priority.h"
#include "platform/thread_name.h"

namespace KV::log {

flusher& flusher::instance() {
  // Never destroyed: the detached thread waits on its members until the process ends.
  static flusher* const made = new flusher();
  return *made;
}

flusher::flusher() { std::thread([this] { run(); }).detach(); }

void flusher::run() {
  platform::set_current_thread_name(thread_name);
  platform::set_thread_io_throttled();
  // The wake-up that started this thread came before it could wait for it: answer it now, or the
  // buffer that asked would wait for the time-out while new records find no room.
  flush_buffered_logger(false);
  for (;;) {
    std::unique_lock lock(mutex_);
    const bool timed_out = cv_.wait_for(lock, idle_flush_interval) == std::cv_status::timeout;
    lock.unlock();
    flush_buffered_logger(timed_out);
  }
}

}  // namespace KV::log
