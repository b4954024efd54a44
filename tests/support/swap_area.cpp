#include "tests/support/swap_area.h"

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

SwapArea::SwapArea() {
  make_sparse_file(dir_.file("swap.img"), 4 << 20);
  loop_ = std::make_unique<LoopDevice>(dir_.file("swap.img"));
  if (!loop_->ok()) return;
  const CommandResult made = run({"mkswap", "-q", loop_->device()});
  if (made.status != 0) {
    ADD_FAILURE() << "mkswap " << loop_->device() << ": " << made.err;
    return;
  }
  // Without a priority, the kernel puts the area below every other one.
  const CommandResult on = run({"swapon", loop_->device()});
  active_ = on.status == 0;
  if (!active_) ADD_FAILURE() << "swapon " << loop_->device() << ": " << on.err;
}

SwapArea::~SwapArea() {
  if (!active_) return;
  // Before the loop device goes: the kernel holds an active area's device.
  const CommandResult off = run({"swapoff", loop_->device()});
  if (off.status != 0) ADD_FAILURE() << "swapoff " << loop_->device() << ": " << off.err;
}

}  // namespace qmtest
