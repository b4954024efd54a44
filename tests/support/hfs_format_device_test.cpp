// The formatter on block devices (loop devices), as the partitioning stand-in uses it: the size
// comes from the device, logical sectors of 4096 bytes work, and blkid and the checker read the
// device itself.
#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

TEST(HfsFormatDevice, FormatsLoopDevicesOfBothSectorSizes) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("losetup");
  QM_REQUIRE_PROGRAM("blkid");
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    TempDir tmp;
    const std::string image = tmp.file("disk.img");
    make_sparse_file(image, 48 << 20);
    LoopDevice loop(image, sector);
    ASSERT_TRUE(loop.ok());
    hfsplus::FormatOptions o;
    o.target = loop.device();
    o.block_size = sector;
    o.journaled = sector == 4096;
    o.volume_name = "Loop " + std::to_string(sector);
    hfsplus::FormatReport report;
    std::string error;
    ASSERT_TRUE(hfsplus::format_volume(o, report, error)) << error;
    EXPECT_EQ(report.total_blocks, (48u << 20) / sector);
    CommandResult blkid = run({"blkid", "-p", "-s", "LABEL", "-o", "value", loop.device()});
    EXPECT_EQ(blkid.out, o.volume_name + "\n");
    auto problems = check_hfsplus(loop.device());
    EXPECT_TRUE(problems.empty()) << describe(problems);

    o.size = 64 << 20;
    EXPECT_FALSE(hfsplus::format_volume(o, report, error)) << "larger than the device";
    EXPECT_NE(error.find("fewer than"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qmtest
