// The starts of the queues' threads that failed and left work waiting, which retry_starts tries
// again (platform/dispatch/thread_shortage.h).
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace platform::dispatch::detail {

// Something whose work waits for a thread that it could not start.
class WaitingStart {
 public:
  virtual ~WaitingStart() = default;
  // Tries the start again; true when no work waits for it any more.
  virtual bool start_again() = 0;
};

// Work of `waiting` has begun to wait since the start of the thread `thread` failed with `error`:
// it is kept for retry_starts, and the handler is told. Outside the runtime's lock.
void start_failed(std::weak_ptr<WaitingStart> waiting, const std::string& thread, std::error_code error);

}  // namespace platform::dispatch::detail
