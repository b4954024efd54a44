#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "storage/raw_disk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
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

}  // namespace
