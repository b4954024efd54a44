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
  std::string image = dir_.file("image");
  make_sparse_file(image, size);
  if (run({"mkfs." + type, "-q", "-F", image}).status != 0) {
    ADD_FAILURE() << "mkfs." << type << " failed";
    return;
  }
  loop_ = std::make_unique<LoopDevice>(image);
  if (!loop_->ok()) return;
  mount_ = std::make_unique<Mount>(loop_->device(), root_, type);
}

}  // namespace qmtest
