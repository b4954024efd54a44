#include "platform/runtime/application.h"

#include <atomic>

namespace platform::runtime {
namespace {

// -1: no answer; 0 or 1: the answer. One word, so that any thread reads it without a lock.
std::atomic<int> smartProbeAnswer{-1};

}  // namespace

std::optional<bool> application_should_probe_smart_status() {
  const int answer = smartProbeAnswer.load(std::memory_order_acquire);
  if (answer < 0) return std::nullopt;
  return answer != 0;
}

void set_application_should_probe_smart_status(std::optional<bool> answer) {
  smartProbeAnswer.store(answer ? int(*answer) : -1, std::memory_order_release);
}

}  // namespace platform::runtime
