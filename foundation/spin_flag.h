// A one-byte spin lock for the record logger's very short critical sections (a pointer read, a
// buffer reservation): writers never sleep in the kernel for it. Usable with std::lock_guard
// and std::unique_lock.
#pragma once

#include <atomic>

namespace KV::log {

class spin_flag {
 public:
  void lock() noexcept {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      // Spin on a plain load so that waiting threads do not keep stealing the cache line.
      while (flag_.load(std::memory_order_relaxed)) pause();
    }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> flag_{false};
};

}  // namespace KV::log
