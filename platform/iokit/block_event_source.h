// Where block-device events come from: the kernel's uevents on the live machine
// (kernel_block_events.h), a scripted list in tests (scripted_block_events.h). A source is a
// descriptor that a run loop watches plus a call that reads what waits, so that the thread that
// owns it decides when events are handled; nothing here blocks or starts a thread.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/iokit/block_event.h"

namespace platform::iokit {

struct BlockEventBatch {
  std::vector<BlockEvent> events;  // in the order the kernel sent them
  // Events were dropped before they could be read (the receive buffer ran over): what is known
  // about the devices must be checked against the kernel's device list again.
  bool lost = false;
};

class BlockEventSource {
 public:
  virtual ~BlockEventSource() = default;

  // Readable (POLLIN) while events wait. Owned by the source, close-on-exec, non-blocking.
  virtual int descriptor() const = 0;

  // The events that wait, at most max_batch of them; the descriptor stays readable when more
  // wait. An empty batch when nothing does.
  virtual BlockEventBatch read_events() = 0;

  // One batch holds no more, so that a flood of events cannot hold up the thread that reads them.
  static constexpr size_t max_batch = 256;
};

}  // namespace platform::iokit
