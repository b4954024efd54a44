// The registry's answer to a process short of threads, memory or descriptors for its queues: when
// work of a queue begins to wait for a thread that the kernel refused
// (platform/dispatch/thread_shortage.h), the console hears it (level 1), and the monitor thread's
// run loop, whose timers need no new thread or descriptor, tries the starts again, shortly at
// first and then less often, until no work waits any more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "media/registry/retry_delay.h"
#include "platform/runtime/run_loop.h"

class KVMediaThreadShortage final : public std::enable_shared_from_this<KVMediaThreadShortage> {
 public:
  // Tries the starts again on `loop`.
  explicit KVMediaThreadShortage(std::shared_ptr<platform::runtime::RunLoop> loop) : loop_(std::move(loop)) {}

  // Any thread: work of the thread `thread` waits since its start failed with `error`.
  void startFailed(const std::string& thread, std::error_code error);

 private:
  // On the loop.
  void retry();
  void retryAfter(platform::Clock::duration wait);

  const std::shared_ptr<platform::runtime::RunLoop> loop_;
  std::mutex lock_;
  // Under lock_:
  bool retryScheduled_ = false;
  uint64_t failures_ = 0;        // tells a retry of a failure that came while it ran
  KVRetryDelay delay_;
};
