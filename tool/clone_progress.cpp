/*
 * Turns the byte counts of the writes and of the read-back into one percentage, throttled by a
 * last-report time that both phases share.
 */
#include "tool/clone_progress.h"

#include "foundation/clock.h"
#include "platform/clock.h"

CloneProgress::CloneProgress(ProgressCallback* callback, uint64_t total, bool readBack)
    : callback_(callback != nullptr && *callback ? callback : nullptr), total_(total),
      all_(readBack ? 2 * total : total) {}

namespace {

double seconds_now() { return static_cast<double>(platform::absolute_time()) * KVClockSecondsPerTick; }

}  // namespace

bool CloneProgress::due() const { return callback_ != nullptr && seconds_now() - lastReport_ >= 1.0; }

bool CloneProgress::report(uint64_t done) {
  const double now = seconds_now();
  // The first report comes after the first piece: the last report time starts at 0.
  if (now - lastReport_ < 1.0) return true;
  lastReport_ = now;
  // For 100 bytes with read-back, all_ is 200: 50 written reports 25.0, while 50 compared arrives
  // as 150 and reports 75.0.
  return callback_ == nullptr || (*callback_)(static_cast<double>(done) / static_cast<double>(all_) * 100.0);
}

void CloneProgress::end() {
  if (callback_ != nullptr) (*callback_)(-1.0);
}
