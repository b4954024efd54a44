#include "tests/support/scratch_volume.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

ScratchVolume::ScratchVolume(const std::string& type, unsigned long long size) : root_(dir_.file("volume")) {
  if (mkdir(root_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot make " << root_;
    return;
  }
  if (type == "tmpfs") {
    mount_ = std::make_unique<Mount>("tmpfs", root_, "tmpfs", "size=" + std::to_string(size));
    return;
  }
  make_sparse_file(dir_.file("image"), size);
  CommandResult made = run({"mkfs." + type, "-q", "-F", dir_.file("image")});
  if (made.status != 0) {
    ADD_FAILURE() << "mkfs." << type << " failed: " << made.err;
    return;
  }
  loop_ = std::make_unique<LoopDevice>(dir_.file("image"));
  if (loop_->ok()) mount_ = std::make_unique<Mount>(loop_->device(), root_, type);
}

}  // namespace qmtest
