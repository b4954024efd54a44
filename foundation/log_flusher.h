// The background writer of the buffered record logger: one thread per process, started by the
// first wake-up and never stopped. It flushes the inactive buffer whenever a writer wakes it, and
// every buffer when two minutes pass without a wake-up; its disk writes are throttled so that
// diagnostics never compete with the work they describe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KV::log {

class flusher {
 public:
  // The process's flusher, starting its thread on the first call.
  static flusher& instance();

  // Asks for a flush of the inactive buffer. Sent without the mutex: a wake-up that arrives
  // while the thread is busy flushing is lost, and the next flush comes with the next wake-up
  // or the time-out.
  void wake() { cv_.notify_one(); }

  // How long the thread waits for a wake-up before it flushes every buffer.
  static constexpr std::chrono::seconds idle_flush_interval{120};
  // The thread's name, as the kernel shows it.
  static constexpr const char* thread_name = "kv.log.flusher";

 private:
  flusher();
  [[noreturn]] void run();

  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace KV::log
