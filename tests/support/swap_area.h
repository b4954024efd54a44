// An active swap area of the test's own, so that the rules about the disk that holds one are
// seen on machines without swap: a loop device over a small file on the system's disk (a loop
// device over a file in memory would page memory out into memory), the last one the kernel
// pages to. It is turned off and detached on every way out.
//
// While it is active, its loop device is a system disk for the whole machine: only a test that no
// other disk test runs beside (EVERY_DISK, cmake/Quillmore.cmake) may make one. Needs root,
// mkswap and swapon.
#pragma once

#include <memory>
#include <string>

#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class SwapArea {
 public:
  // Failures are reported as test failures; ok() says whether the area is active.
  SwapArea();
  ~SwapArea();
  SwapArea(const SwapArea&) = delete;
  SwapArea& operator=(const SwapArea&) = delete;

  bool ok() const { return active_; }
  const std::string& device() const { return loop_->device(); }  // "/dev/loop7"
  std::string name() const { return loop_->name(); }             // "loop7"

 private:
  TempDir dir_{TempDir::Place::system_disk};
  std::unique_ptr<LoopDevice> loop_;
  bool active_ = false;
};

}  // namespace qmtest
