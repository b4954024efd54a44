// Counting this process's open descriptors, to show that an operation leaks none; and running out
// of them, to show what an operation does when it cannot open anything.
#pragma once

#include <sys/resource.h>

namespace qmtest {

// The number of entries in /proc/self/fd (the count includes the one used to read it).
int open_descriptor_count();

// While it lives, the process can open no descriptor: its limit (RLIMIT_NOFILE, as prlimit
// --nofile sets it) is lowered to the lowest free number, so every open, opendir or socket call
// fails with EMFILE. The limit comes back when it goes. Only for a test that runs no other thread
// which needs descriptors meanwhile.
class DescriptorShortage {
 public:
  DescriptorShortage();
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Whether the limit was lowered.
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace qmtest
