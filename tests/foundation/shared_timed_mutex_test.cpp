#include "foundation/shared_timed_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_for.h"

namespace korvane {
namespace {

TEST(SharedTimedMutex, TryLockFailsWhileAnotherThreadReadsAndLeavesTheReaderAlone) {
  shared_timed_mutex m;
  std::latch held(1), checked(1);
  std::thread reader([&] {
    std::shared_lock lock(m);
    held.count_down();
    checked.wait();
  });
  held.wait();
  EXPECT_FALSE(m.try_lock());
  // The reader's hold is intact: a second reader still gets in, a writer still does not.
  EXPECT_NO_THROW(m.lock_shared());
  m.unlock_shared();
  EXPECT_FALSE(m.try_lock());
  checked.count_down();
  reader.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Whether a writer gets in at once; it leaves again.
bool writer_gets_in(shared_timed_mutex& m) {
  if (!m.try_lock()) return false;
  m.unlock();
  return true;
}

// Whether a writer could get in is asked with try_lock at each step, which answers at once: no
// step depends on how long a thread takes to get going. A writer that blocks in lock() meanwhile
// gets in after the last reader has left.
TEST(SharedTimedMutex, ReadersShareAndAWriterWaitsForAllOfThem) {
  shared_timed_mutex m;
  std::latch both_hold(2);
  std::latch release_first(1), release_second(1);
  std::atomic<bool> writer_in{false};
  auto reader = [&](std::latch& release) {
    std::shared_lock lock(m);
    both_hold.count_down();
    release.wait();
  };
  std::thread r1(reader, std::ref(release_first));
  std::thread r2(reader, std::ref(release_second));
  both_hold.wait();  // both readers are inside together

  std::thread writer([&] {
    std::unique_lock lock(m);
    writer_in = true;
  });
  EXPECT_FALSE(writer_gets_in(m)) << "a writer got in while two readers held the lock";
  release_first.count_down();
  r1.join();
  EXPECT_FALSE(writer_gets_in(m)) << "a writer got in while a reader still held the lock";
  EXPECT_FALSE(writer_in) << "the writer got in while a reader still held the lock";
  release_second.count_down();
  r2.join();
  // A writer that never gets in cannot be let go: named, rather than left to hang the suite.
  if (!qmtest::wait_for([&] { return writer_in.load(); })) {
    std::fprintf(stderr, "the writer did not get in after the last reader had left\n");
    std::abort();
  }
  writer.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedTimedMutex, RefusedLockRaisesSystemErrorWithThePlatformsNumber) {
  // The platform refuses a second lock by the thread that already writes (EDEADLK).
  struct Case {
    const char* name;
    void (*second)(shared_timed_mutex&);
  } cases[] = {
      {"exclusive after exclusive", [](shared_timed_mutex& m) { m.lock(); }},
      {"shared after exclusive", [](shared_timed_mutex& m) { m.lock_shared(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_timed_mutex m;
    m.lock();
    try {
      c.second(m);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EDEADLK);
      EXPECT_EQ(e.code().category(), std::system_category());
      EXPECT_EQ(std::string(e.what()).rfind("failed to lock shared mutex: ", 0), 0u) << e.what();
    }
    m.unlock();
  }
}

}  // namespace
}  // namespace korvane
