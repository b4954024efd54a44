// The finishing chain on loop devices larger than the volumes copied onto them, checked with
// blkid and 7zz.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/storage/hfs_finish.h"
#include "tests/storage/hfs_origins.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/big_endian.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"

namespace qmtest {
namespace {


class HfsFinishDeviceTest : public ::testing::TestWithParam<VolumeOrigin> {};

TEST_P(HfsFinishDeviceTest, FinishedVolumeKeepsItsTreeAndShowsNewSizeLabelAndIdentifier) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("dmg2img");
  QM_REQUIRE_PROGRAM("xorriso");
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("blkid");
  const VolumeOrigin& s = GetParam();
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  ASSERT_TRUE(s.make(dir.path(), volume));
  const SevenZipListing before = sevenzip_list(volume);
  ASSERT_EQ(before.status, 0) << before.output;
  ASSERT_FALSE(before.tree.empty());
  auto probeBefore = blkid_probe(volume);
  ASSERT_EQ(probeBefore["TYPE"], "hfsplus");

  const std::string device_image = dir.file("device.img");
  copy_to_device_image(volume, device_image, s.deviceSize);
  LoopDevice loop(device_image, s.sectorSize);
  ASSERT_TRUE(loop.ok());

  // After every edit the checker finds only what the volume's maker had left already.
  const std::vector<HfsProblem> known = check_hfsplus(volume);
  auto check = [&](const char* step) {
    const std::vector<HfsProblem> added = new_problems(known, check_hfsplus(loop.device()));
    EXPECT_TRUE(added.empty()) << "after " << step << ":\n" << describe(added);
  };
  const FinishResults r = finish_volume(loop.device(), s.newName, check);
  EXPECT_TRUE(r.all_succeeded()) << "open " << r.open << " resize " << r.resize << " id "
                                 << r.newId << " catalog " << r.catalog << " renamed "
                                 << r.renamed << " clean " << r.clean;

  auto probe = blkid_probe(loop.device());
  EXPECT_EQ(probe["TYPE"], "hfsplus");
  // blkid drops trailing spaces; 7zz below shows them.
  EXPECT_EQ(probe["LABEL"], s.expectedLabel.substr(0, s.expectedLabel.find_last_not_of(' ') + 1));
  EXPECT_FALSE(probe["UUID"].empty());  // xorriso's volumes have none before
  EXPECT_NE(probe["UUID"], probeBefore["UUID"]);

  const SevenZipListing after = sevenzip_list(loop.device());
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_FALSE(after.headers_error()) << after.output;
  EXPECT_EQ(after.tree, before.tree);
  EXPECT_EQ(after.root_name, s.expectedLabel);
  EXPECT_EQ(after.archive.at("Physical Size"), std::to_string(s.deviceSize));
  const uint64_t freeBefore = std::stoull(before.archive.at("Free Space"));
  const uint64_t volumeBytes = file_size(volume);
  const uint64_t freeAfter = std::stoull(after.archive.at("Free Space"));
  // All added space is free, less what the grown bitmap takes.
  EXPECT_LE(freeAfter, freeBefore + (s.deviceSize - volumeBytes));
  EXPECT_GE(freeAfter, freeBefore + (s.deviceSize - volumeBytes) - 64 * 4096);

  // The variant stays: an HFSX volume keeps its signature and version (and the checker above
  // its binary name order).
  EXPECT_EQ(read_range(loop.device(), 1024, 4), read_range(volume, 1024, 4));

  // The alternate header 1024 bytes before the device's end equals the primary.
  EXPECT_EQ(read_range(loop.device(), s.deviceSize - 1024, 512), read_range(loop.device(), 1024, 512));
}

INSTANTIATE_TEST_SUITE_P(Origins, HfsFinishDeviceTest, ::testing::ValuesIn(finishing_origins()),
                         [](const ::testing::TestParamInfo<VolumeOrigin>& info) {
                           return test_name_of(info.param.what);
                         });

// Marks the first free block of the volume used and counts it in the header, as an edit that
// allocates a block and then forgets it would: a leak, and nothing else wrong.
void leak_one_block(HFSVolume* volume) {
  HFSBitmap* bitmap = hfs_bitmapAlloc(volume);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_EQ(hfs_bitmapRead(volume, bitmap), 0);
  uint32_t block = 0;
  while (block < volume->totalBlocks && hfs_bitmapTest(bitmap, block)) ++block;
  ASSERT_LT(block, volume->totalBlocks) << "no free block";
  ASSERT_TRUE(hfs_bitmapSetRun(bitmap, block, 1, true));
  const HFSByteRange ranges[] = {{block / 8, 1}, {0, 0}};
  EXPECT_EQ(hfs_bitmapWrite(volume, bitmap, ranges), 0);
  hfs_bitmapFree(bitmap);
  std::string header(reinterpret_cast<const char*>(volume->header), sizeof volume->header);
  put_be32(header, 48, be32(header, 48) - 1);  // free blocks
  std::memcpy(volume->header, header.data(), header.size());
  EXPECT_EQ(hfs_writeVolumeHeader(volume, -1), 0);
}

// The comparison of the test above lets a volume keep the faults its maker left, and no more:
// xorriso's volumes leak a block, and one more leaked by an edit is a new problem.
TEST(HfsFinishDevice, OneMoreLeakedBlockOnAVolumeThatLeakedAlreadyIsANewProblem) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("xorriso");
  QM_REQUIRE_PROGRAM("7zz");
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  ASSERT_TRUE(make_xorriso_volume(dir.path(), "XORRISO VOL", volume));
  const std::vector<HfsProblem> known = check_hfsplus(volume);
  ASSERT_TRUE(has_problem(known, HfsProblemKind::BlockLeak)) << describe(known);
  const std::string device_image = dir.file("device.img");
  copy_to_device_image(volume, device_image, 8 * kMiB);
  LoopDevice loop(device_image);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(finish_volume(loop.device(), "Ondavia").all_succeeded());
  const std::vector<HfsProblem> finished = check_hfsplus(loop.device());
  ASSERT_TRUE(new_problems(known, finished).empty()) << describe(new_problems(known, finished));
  ASSERT_TRUE(has_problem(finished, HfsProblemKind::BlockLeak)) << "the maker's leak stays";

  {
    OpenVolume v(loop.device());
    ASSERT_EQ(v.result(), 0);
    leak_one_block(v.get());
  }
  const std::vector<HfsProblem> added = new_problems(known, check_hfsplus(loop.device()));
  ASSERT_EQ(added.size(), 1u) << describe(added);
  EXPECT_EQ(added[0].kind, HfsProblemKind::BlockLeak) << describe(added);
}

// A refused resize on a device leaves every byte as it was.
TEST(HfsFinishDevice, ARefusedResizeLeavesTheDeviceUnchanged) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("dmg2img");
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  ASSERT_TRUE(extract_fixture_volume("raw.dmg", volume));
  LoopDevice loop(volume);
  ASSERT_TRUE(loop.ok());
  const std::string before = file_digest(volume);
  {
    OpenVolume v(loop.device());
    ASSERT_EQ(v.result(), 0);
    EXPECT_EQ(v->deviceBlockSize, 512u);
    EXPECT_EQ(hfs_resize(v.get(), v->deviceBytes), EFBIG);      // the size it has
    EXPECT_EQ(hfs_resize(v.get(), 64 * 4096), EFBIG);           // smaller than its used blocks
    EXPECT_EQ(hfs_resize(v.get(), v->deviceBytes - 100), EINVAL);
  }
  EXPECT_EQ(file_digest(volume), before);
}

}  // namespace
}  // namespace qmtest
