// The device of a real mount: an ext4 file system on a loop device, found through this
// process's mount table and the kernel's sysfs.
#include "platform/sys/mounted_device.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sys/mount_table.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(MountedDeviceOnDevices, AnExt4MountOnALoopDeviceNamesTheLoopDevice) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  qmtest::TempDir dir;
  qmtest::make_sparse_file(dir.file("disk.img"), 16 << 20);
  qmtest::LoopDevice loop(dir.file("disk.img"));
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", loop.device()}).status, 0);
  const std::string target = dir.file("mnt");
  ASSERT_EQ(qmtest::run({"mkdir", target}).status, 0);
  qmtest::Mount mount(loop.device(), target, "ext4");
  ASSERT_TRUE(mount.ok());

  std::error_code ec;
  int found = 0;
  for (const auto& entry : platform::sys::read_mount_table(ec)) {
    if (entry.target != target) continue;
    ++found;
    EXPECT_EQ(platform::sys::mounted_device_name(entry), loop.name());
  }
  EXPECT_FALSE(ec);
  EXPECT_EQ(found, 1);
}

}  // namespace
