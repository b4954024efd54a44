// Where the clock keeps the fake clock's state. Only the runtime's scheduler writes it, under its
// lock; Clock::now() reads it from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::runtime::detail {

extern std::atomic<bool> fake_clock_active;
extern std::atomic<int64_t> fake_clock_nanoseconds;

}  // namespace platform::runtime::detail
