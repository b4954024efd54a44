// Reader-writer lock over one POSIX rwlock: shared for reads, exclusive for writes.
// Usable with std::unique_lock and std::shared_lock. Not recursive: a thread that holds it
// must not ask for it again (the platform's refusal surfaces as an exception).
#pragma once

#include <pthread.h>

#include <system_error>

namespace korvane {

class shared_timed_mutex {
 public:
  // Throws std::system_error "failed to create shared mutex" when the platform refuses.
  shared_timed_mutex() {
    if (int err = pthread_rwlock_init(&mLock, nullptr)) throw_error(err, "failed to create shared mutex");
  }
  ~shared_timed_mutex() { pthread_rwlock_destroy(&mLock); }
  shared_timed_mutex(const shared_timed_mutex&) = delete;
  shared_timed_mutex& operator=(const shared_timed_mutex&) = delete;

  // Blocks until no reader or writer holds the lock; throws "failed to lock shared mutex".
  void lock() {
    if (int err = pthread_rwlock_wrlock(&mLock)) throw_error(err, "failed to lock shared mutex");
  }
  // Takes the exclusive lock when it is free at once; false otherwise. Never throws.
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&mLock) == 0; }
  // Releases the exclusive lock; throws "failed to unlock shared mutex".
  void unlock() {
    if (int err = pthread_rwlock_unlock(&mLock)) throw_error(err, "failed to unlock shared mutex");
  }

  // Blocks until no writer holds the lock; throws "failed to lock shared mutex".
  void lock_shared() {
    if (int err = pthread_rwlock_rdlock(&mLock)) throw_error(err, "failed to lock shared mutex");
  }
  // Releases one shared hold; throws "failed to unlock shared mutex".
  void unlock_shared() {
    if (int err = pthread_rwlock_unlock(&mLock)) throw_error(err, "failed to unlock shared mutex");
  }

  // Throws std::system_error(err, system_category, text): what() is text, ": " and the
  // system's message for err.
  [[noreturn]] static void throw_error(int err, const char* text) {
    throw std::system_error(err, std::system_category(), text);
  }

 private:
  pthread_rwlock_t mLock;
};

}  // namespace korvane
