/*
 * Queues block events in memory and raises an eventfd counter for each event or loss, so a poller
 * wakes when there is something to read. Reading a batch clears the counter under the same mutex.
 */
#include "platform/iokit/scripted_block_events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace platform::iokit {

ScriptedBlockEvents::ScriptedBlockEvents() : signal_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (signal_.get() < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

// Callers already hold mutex_, which is not recursive, so no lock here.
void ScriptedBlockEvents::signal() {
  const uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter is readable already.
  [[maybe_unused]] ssize_t n = write(signal_.get(), &one, sizeof one);
}

void ScriptedBlockEvents::add(BlockEvent event) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(event));
  signal();
}

void ScriptedBlockEvents::lose_events() {
  std::lock_guard lock(mutex_);
  lost_ = true;
  signal();
}

bool ScriptedBlockEvents::drained() {
  std::lock_guard lock(mutex_);
  return queued_.empty() && !lost_;
}

BlockEventBatch ScriptedBlockEvents::read_events() {
  std::lock_guard lock(mutex_);
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(signal_.get(), &count, sizeof count);
  BlockEventBatch batch;
  batch.lost = lost_;
  lost_ = false;
  while (!queued_.empty() && batch.events.size() < max_batch) {
    batch.events.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  // The read above reset the whole counter, so with max_batch + 1 events queued the last one needs
  // a new signal to wake the poller.
  if (!queued_.empty()) signal();
  return batch;
}

}  // namespace platform::iokit
