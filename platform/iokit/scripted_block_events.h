// A block-event source that hands out the events a test gives it, through a real descriptor
// (an eventfd), so that the code under test can watch it with poll() or a run loop exactly as it
// watches the kernel's. Events may be added from any thread.
#pragma once

#include <deque>
#include <mutex>

#include "platform/iokit/block_event_source.h"
#include "platform/unique_descriptor.h"

namespace platform::iokit {

class ScriptedBlockEvents final : public BlockEventSource {
 public:
  ScriptedBlockEvents();

  // Queues an event; the descriptor becomes readable.
  void add(BlockEvent event);
  // Marks the next batch as having lost events (as the kernel's receive buffer running over
  // would).
  void lose_events();
  // Whether every event added has been read: whoever read them is at work on them by then.
  bool drained();

  int descriptor() const override { return signal_.get(); }
  BlockEventBatch read_events() override;

 private:
  void signal();

  UniqueDescriptor signal_;
  std::mutex mutex_;
  std::deque<BlockEvent> queued_;
  bool lost_ = false;
};

}  // namespace platform::iokit
