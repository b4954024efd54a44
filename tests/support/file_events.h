// What the kernel says happens to one file or folder (inotify): writes to a device node through
// any of its names, entries created in a folder. A test that must act right after a program did
// something to a file waits for that event itself instead of looking at the file again and again.
//
//   FileEvents writes(device, IN_MODIFY | IN_CLOSE_WRITE);
//   ...
//   ASSERT_TRUE(writes.wait_for(IN_MODIFY, 60s)) << "nothing wrote the device";
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

class FileEvents {
 public:
  struct Event {
    uint32_t mask = 0;
    std::string name{};  // the entry's name in a watched folder; empty for the watched item itself
  };

  // Watches `path` for the events of `mask` (IN_MODIFY, IN_CREATE ...). Throws std::runtime_error.
  FileEvents(const std::string& path, uint32_t mask);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // The events that came so far and were not yet taken, in order, without waiting. Throws
  // std::runtime_error when the kernel dropped some (its queue ran over): their order is lost.
  std::vector<Event> take();
  // Takes events until one with a bit of `wanted` has come (and those read along with it), at
  // most for `limit`: true when it came.
  bool wait_for(uint32_t wanted, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace qmtest
