// Where the registry learns of media that appear and go: the machine's device events on the
// live system, a scripted source in tests. The registry opens it while it sets itself up and
// attaches it to the disk-event monitor thread, whose run loop then serves it.
#pragma once

#include <string>

#include "platform/runtime/run_loop.h"

class KVMediaEventSource {
 public:
  virtual ~KVMediaEventSource() = default;
  // Prepares the notices of media that appear and of media that go. False when they cannot be
  // had; the registry's set-up then fails and the source is dropped.
  virtual bool open() = 0;
  // On the disk-event monitor thread, once the registry is published: starts delivering through
  // that thread's run loop.
  virtual void attach(platform::runtime::RunLoop& loop) = 0;
  // On the disk-event monitor thread: reads the table of mounted file systems again and queues
  // what changed, for a caller that cannot wait for the table's own change events.
  virtual void refreshMounts() {}
  // From the registry's queue: the registry properties of the new medium `bsdName` could not be
  // read there after all. The source reads the medium again, as it reads one whose properties it
  // could not read itself.
  virtual void readAgain(const std::string& /*bsdName*/) {}
};
