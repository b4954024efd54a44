#include <fcntl.h>

#include <cerrno>

#include <string>

#include <gtest/gtest.h>

#include "storage/raw_disk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/busy_disk.h"
#include "tests/support/temp_dir.h"

namespace {

uint64_t blockdev(const std::string& option, const std::string& device) {
  return std::stoull(qmtest::check_output({"blockdev", option, device}));
}

// The geometry read through the handle against what blockdev reports for the same loop device.
TEST(RawDiskDevice, GeometryOfLoopDevicesMatchesBlockdev) {
  QM_REQUIRE_ROOT();
  for (unsigned sectorSize : {512u, 4096u}) {
    qmtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    qmtest::make_sparse_file(image, 8ull << 20);
    qmtest::LoopDevice loop(image, sectorSize);
    ASSERT_TRUE(loop.ok());
    for (const std::string& name : {loop.name(), loop.device()}) {
      KV::RawDisk disk(name);
      EXPECT_EQ(disk.path, loop.device());
      ASSERT_TRUE(disk.open(O_RDONLY)) << name << ": " << disk.error;
      EXPECT_EQ(disk.blockSize, sectorSize);
      EXPECT_EQ(disk.blockSize, blockdev("--getss", loop.device()));
      EXPECT_EQ(uint64_t{disk.blockSize} * disk.blockCount, blockdev("--getsize64", loop.device()));
      // The driver's limit is counted in 512-byte units; the handle keeps whole blocks of it.
      const uint64_t limit = blockdev("--getmaxsect", loop.device()) * 512;
      EXPECT_EQ(disk.maxTransfer, limit / sectorSize * sectorSize) << sectorSize;
    }
  }
}

// Linux opens a read-only block device for writing and fails each write; the handle refuses
// the open instead, so that a writer learns it before its first write.
TEST(RawDiskDevice, ReadOnlyDeviceIsRefusedForWritingOnly) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  const std::string image = dir.file("disk.img");
  qmtest::make_sparse_file(image, 8ull << 20);
  qmtest::LoopDevice loop(image, 0, false, /*read_only=*/true);
  ASSERT_TRUE(loop.ok());
  for (int flags : {O_WRONLY, O_RDWR}) {
    KV::RawDisk disk(loop.device());
    EXPECT_FALSE(disk.open(flags)) << flags;
    EXPECT_EQ(disk.error, EROFS) << flags;
  }
  KV::RawDisk reader(loop.device());
  EXPECT_TRUE(reader.open(O_RDONLY)) << reader.error;
}

// A device whose bytes a mounted file system lives on is refused for writing (EBUSY), under
// whatever name it is given; reading it, and writing another partition of the same disk, is not.
TEST(RawDiskDevice, DeviceInUseIsRefusedForWritingOnly) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sfdisk");
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  qmtest::BusyDisk disk;
  ASSERT_TRUE(disk.ok());
  struct Case {
    std::string name;
    bool writable;
  } cases[] = {
      {disk.device(), false},  // its first partition is mounted
      {disk.mounted_partition(), false},
      {disk.link(), false},
      {disk.free_partition(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int flags : {O_WRONLY, O_RDWR}) {
      KV::RawDisk disk(c.name);
      EXPECT_EQ(disk.open(flags), c.writable) << flags;
      EXPECT_EQ(disk.error, c.writable ? 0 : EBUSY) << flags;
    }
    KV::RawDisk reader(c.name);
    EXPECT_TRUE(reader.open(O_RDONLY)) << reader.error;
  }
}

}  // namespace
