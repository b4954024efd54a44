/*
 * Images, attaches, formats, mounts and links in turn. Member order undoes it: mount first, then
 * loop device, then the folder with the image.
 */
#include "tests/support/busy_disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

BusyDisk::BusyDisk() {
  make_gpt_image(dir_.file("disk.img"), 48ull << 20, {16, 16});
  loop_ = std::make_unique<LoopDevice>(dir_.file("disk.img"), 0, /*partitions=*/true);
  // mount_ stays null on this way out.
  if (!loop_->ok()) return;
  check_output({"mkfs.ext4", "-q", mounted_partition()});
  EXPECT_EQ(mkdir(dir_.file("mounted").c_str(), 0755), 0);
  mount_ = std::make_unique<Mount>(mounted_partition(), dir_.file("mounted"), "ext4", "ro");
  EXPECT_EQ(symlink(mounted_partition().c_str(), link().c_str()), 0);
}

}  // namespace qmtest
