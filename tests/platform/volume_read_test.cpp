// Reads of mounted volumes that may not answer: each on a thread of its own, waited for within a
// bound, one at a time per volume; a volume whose read outlived its bound is not answering for
// everyone until that read returns, which the policy then hears. On the fake clock, with reads
// that wait in the runtime where a real one would wait for a server.
#include "platform/sys/volume_read.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/thread.h"
#include "tests/platform/runtime/runtime_fixture.h"
#include "tests/support/wait_for.h"

namespace platform::sys {
namespace {

using namespace std::chrono_literals;

// What the policy heard, in order: "answered /mnt/a", "stalled /mnt/a".
class Heard {
 public:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Held by a held read's work until its thread lets go of that work, which is after the table of
// reads has let go of the volume.
class HeldReadTicket {
 public:
  explicit HeldReadTicket(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) { ++*running_; }
  ~HeldReadTicket() { --*running_; }
  HeldReadTicket(const HeldReadTicket&) = delete;
  HeldReadTicket& operator=(const HeldReadTicket&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> running_;
};

class VolumeReadTest : public qmtest::RuntimeTest {
 protected:
  VolumeReadTest() {
    VolumeReadPolicy policy;
    policy.bound = 3s;
    policy.stall_limit = 60s;
    policy.answered_again = [heard = heard_](const std::string& where) { heard->add("answered " + where); };
    policy.stalled = [heard = heard_](const std::string& where) { heard->add("stalled " + where); };
    set_volume_read_policy(std::move(policy));
  }
  // The table of reads outlives the runtime's reset, which stops counting a read's thread: a held
  // read still running would keep "/mnt/a" busy into the next test of the process, whose first
  // read would then give up on it at once. So every held read ends here.
  ~VolumeReadTest() override {
    release_->signal();
    EXPECT_TRUE(qmtest::wait_for([running = heldRunning_] { return *running == 0; }))
        << *heldRunning_ << " held reads still running";
    set_volume_read_policy({});
  }

  // A read of `where` that waits until the test releases it (as a call waits for a server),
  // then answers `value`.
  std::optional<int> heldRead(const std::string& where, int value) {
    auto ticket = std::make_shared<HeldReadTicket>(heldRunning_);
    return read_volume(where, [ticket, release = release_, started = started_, value] {
      ++*started;
      release->wait();
      release->signal();  // every held read goes once released
      return value;
    });
  }

  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::shared_ptr<dispatch::Semaphore> release_ = std::make_shared<dispatch::Semaphore>(0);
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> heldRunning_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(VolumeReadTest, AReadThatAnswersInTimeGivesItsAnswerFromAThreadOfItsOwn) {
  const std::optional<std::string> answer =
      read_volume("/mnt/a", [] { return runtime::current_thread_name(); });
  EXPECT_EQ(answer, "kv.volume.read");
  EXPECT_EQ(elapsed(), 0s);
  EXPECT_EQ(heard_->lines(), std::vector<std::string>{});
}

TEST_F(VolumeReadTest, AVolumeThatDoesNotAnswerWithinTheBoundIsGivenUpAndNotReadTwice) {
  EXPECT_EQ(heldRead("/mnt/a", 1), std::nullopt);
  EXPECT_EQ(elapsed(), 3s) << "the bound, not before and not after";
  EXPECT_EQ(*started_, 1);

  // Its read outlived its bound: every later read of it gives up at once and starts nothing.
  EXPECT_EQ(heldRead("/mnt/a", 2), std::nullopt);
  EXPECT_EQ(read_volume("/mnt/a", [] { return 3; }), std::nullopt);
  EXPECT_EQ(elapsed(), 3s);
  EXPECT_EQ(*started_, 1);
  // Another volume is read as usual.
  EXPECT_EQ(read_volume("/mnt/b", [] { return 4; }), 4);

  // Once the read returns, the volume answers again, and the policy hears it once.
  release_->signal();
  main_->run_for(1s);
  EXPECT_EQ(heard_->lines(), std::vector<std::string>{"answered /mnt/a"});
  EXPECT_EQ(read_volume("/mnt/a", [] { return 5; }), 5);
}

TEST_F(VolumeReadTest, ACallerWhoFindsAReadRunningWaitsForItThenReadsItself) {
  // A read that takes one second of a three-second bound, and a second caller half a second in.
  // The reads own their tally, as every read must: one given up by mistake outlives the test.
  struct Tally {
    std::atomic<int> running = 0, most = 0;
  };
  auto tally = std::make_shared<Tally>();
  auto slow = [tally](int value) {
    return [tally, value] {
      tally->most = std::max(tally->most.load(), ++tally->running);
      dispatch::Semaphore().wait_for(1s);
      --tally->running;
      return value;
    };
  };
  dispatch::Semaphore secondDone;
  std::optional<int> second;
  dispatch::global_queue()->after(500ms, [&] {
    second = read_volume("/mnt/a", slow(2));
    secondDone.signal();
  });
  EXPECT_EQ(read_volume("/mnt/a", slow(1)), 1);
  EXPECT_EQ(elapsed(), 1s);
  ASSERT_TRUE(secondDone.wait_for(10s));
  EXPECT_EQ(second, 2);
  EXPECT_EQ(elapsed(), 2s) << "the second read began when the first ended";
  EXPECT_EQ(tally->most, 1);
  EXPECT_EQ(heard_->lines(), std::vector<std::string>{});
}

TEST_F(VolumeReadTest, AWaitForAnotherReadEndsWithThatReadsBound) {
  // The first caller gives up at 3 s; one who came at 2 s waits only until then.
  dispatch::Semaphore secondDone;
  std::optional<int> second = 0;
  Clock::duration secondEnded{};
  dispatch::global_queue()->after(2s, [&] {
    second = heldRead("/mnt/a", 2);
    secondEnded = elapsed();
    secondDone.signal();
  });
  EXPECT_EQ(heldRead("/mnt/a", 1), std::nullopt);
  ASSERT_TRUE(secondDone.wait_for(10s));
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(secondEnded, 3s);
  EXPECT_EQ(*started_, 1);
}

TEST_F(VolumeReadTest, AReadLeftUnansweredForTheStallLimitIsReportedOnce) {
  struct Case {
    const char* what;
    Clock::duration releasedAfter;  // from the start of the read
    std::vector<std::string> heard;
  } cases[] = {
      {"answers before the limit", 30s, {"answered /mnt/a"}},
      {"still unanswered at the limit", 90s, {"stalled /mnt/a", "answered /mnt/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard_ = std::make_shared<Heard>();
    VolumeReadPolicy policy;
    policy.stall_limit = 60s;
    policy.answered_again = [heard = heard_](const std::string& where) { heard->add("answered " + where); };
    policy.stalled = [heard = heard_](const std::string& where) { heard->add("stalled " + where); };
    set_volume_read_policy(std::move(policy));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(heldRead("/mnt/a", 1), std::nullopt);
    // More callers give up on the same read: still one report.
    EXPECT_EQ(heldRead("/mnt/a", 1), std::nullopt);
    main_->run_for(start + c.releasedAfter - Clock::now());
    release_->signal();
    main_->run_for(100s);
    EXPECT_EQ(heard_->lines(), c.heard);
    release_ = std::make_shared<dispatch::Semaphore>(0);
  }
}

}  // namespace
}  // namespace platform::sys
