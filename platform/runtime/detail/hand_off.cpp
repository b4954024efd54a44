#include "platform/runtime/detail/hand_off.h"

#include <memory>
#include <utility>

#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/thread.h"

namespace platform::runtime::detail {
namespace {

enum class Stage { waiting, running, done, withdrawn, dropped };

struct HandOff {
  Stage stage = Stage::waiting;  // under the scheduler's lock
  WaitList waiters;
  Closure work;
};

// What the other thread runs. Destroyed unrun, it tells the waiter so.
class HandOffRunner {
 public:
  explicit HandOffRunner(std::shared_ptr<HandOff> hand_off) : hand_off_(std::move(hand_off)) {}
  HandOffRunner(HandOffRunner&&) = default;
  ~HandOffRunner() {
    if (hand_off_) finish(Stage::dropped);
  }

  void operator()() {
    {
      std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
      if (hand_off_->stage != Stage::waiting) return;
      hand_off_->stage = Stage::running;
    }
    hand_off_->work();
    finish(Stage::done);
  }

 private:
  void finish(Stage stage) {
    std::shared_ptr<HandOff> hand_off = std::move(hand_off_);
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    if (hand_off->stage == Stage::waiting || hand_off->stage == Stage::running) {
      hand_off->stage = stage;
      hand_off->waiters.wake_all();
    }
  }

  std::shared_ptr<HandOff> hand_off_;
};

}  // namespace

bool hand_off_and_wait(const std::function<void(Closure)>& enqueue, Closure work, Clock::time_point deadline) {
  auto hand_off = std::make_shared<HandOff>();
  hand_off->work = std::move(work);
  enqueue(HandOffRunner(hand_off));
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  auto over = [&] { return hand_off->stage != Stage::waiting && hand_off->stage != Stage::running; };
  bool finished;
  try {
    finished = scheduler.wait(lock, hand_off->waiters, deadline, over);
  } catch (const ThreadStopped&) {
    // A reset ends this thread, but work that has begun may still use what this thread owns:
    // it must end first (it is being stopped too, or it completes).
    if (hand_off->stage == Stage::waiting) hand_off->stage = Stage::withdrawn;
    scheduler.wait(lock, hand_off->waiters, no_deadline, over, false);
    throw;
  }
  if (!finished) {
    if (hand_off->stage == Stage::waiting) {
      hand_off->stage = Stage::withdrawn;
      return false;
    }
    scheduler.wait(lock, hand_off->waiters, no_deadline, over);
  }
  return hand_off->stage == Stage::done;
}

}  // namespace platform::runtime::detail
