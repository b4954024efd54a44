// Owns one open file descriptor and closes it when it goes.
#pragma once

#include <unistd.h>

namespace platform {

class UniqueDescriptor {
 public:
  // Takes over fd; a negative fd holds nothing.
  explicit UniqueDescriptor(int fd = -1) : fd_(fd) {}
  ~UniqueDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
