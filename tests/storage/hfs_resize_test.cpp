// Resizing volumes and their allocation bitmaps, on image files.
#include <gtest/gtest.h>

#include "storage/hfs_volume.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

class HfsResizeTest : public ::testing::Test {
 protected:
  std::string image(const SyntheticHfsOptions& options, uint64_t fileSize = 0) {
    return write_synthetic(dir_, options, fileSize);
  }
  static std::string header_at(const std::string& path, uint64_t offset) {
    return read_range(path, offset, 512);
  }
  TempDir dir_;
};

// 4 KiB blocks, 262,144 blocks grown to 1,048,576: the bitmap needs 32 blocks, the allocation
// file of 8 grows by 27 blocks placed at the old end.
TEST_F(HfsResizeTest, GrowsAOneGibVolumeToFourGib) {
  SyntheticHfsOptions o;
  o.totalBlocks = 262144;
  std::string path = image(o, 4 * GiB);
  std::string before = header_at(path, 1024);
  ASSERT_EQ(be32(before, 124), 8u);
  const uint32_t freeBefore = be32(before, 48);

  {
    OpenVolume v(path);
    ASSERT_EQ(v.result(), 0);
    ASSERT_EQ(hfs_resize(v.get(), 4 * GiB), 0);
    EXPECT_EQ(v->totalBlocks, 1048576u);
  }
  std::string h = header_at(path, 1024);
  EXPECT_EQ(be32(h, 44), 1048576u);
  EXPECT_EQ(be32(h, 48), freeBefore + 786432u - 27u);
  EXPECT_EQ(be32(h, 124), 35u);                  // allocation file blocks
  EXPECT_EQ(be64(h, 112), 35u * 4096);           // and its logical size
  EXPECT_EQ(be32(h, 136), 262144u);              // second extent: the old end ...
  EXPECT_EQ(be32(h, 140), 27u);                  // ... 27 blocks
  EXPECT_EQ(header_at(path, 4 * GiB - 1024), h);  // alternate at the device's end

  std::string bitmap = read_bitmap(path, h);
  ASSERT_EQ(bitmap.size(), 35u * 4096);
  EXPECT_FALSE(bit_set(bitmap, 262143));  // old alternate block
  EXPECT_TRUE(bit_set(bitmap, 1048575));  // new alternate block
  for (uint64_t k = 262144; k < 262144 + 27; ++k) EXPECT_TRUE(bit_set(bitmap, k)) << k;
  EXPECT_FALSE(bit_set(bitmap, 262144 + 27));
  EXPECT_EQ(used_blocks(bitmap, 1048576), 1048576u - be32(h, 48));
  for (uint64_t k = 1048576; k < bitmap.size() * 8; ++k)
    if (bit_set(bitmap, k)) FAIL() << "bit past the last block set: " << k;
}

TEST_F(HfsResizeTest, AGrowThatNeedsNoLargerBitmapMovesOnlyTheAlternateRegion) {
  SyntheticHfsOptions o;
  o.totalBlocks = 2048;
  o.allocationFileBlocks = 2;  // room for 65,536 blocks
  std::string path = image(o, 16 * MiB);
  const uint32_t freeBefore = be32(header_at(path, 1024), 48);
  ASSERT_EQ(resize_image(path, 16 * MiB), 0);
  std::string h = header_at(path, 1024);
  EXPECT_EQ(be32(h, 44), 4096u);
  EXPECT_EQ(be32(h, 48), freeBefore + 2048u);
  EXPECT_EQ(be32(h, 124), 2u);
  std::string bitmap = read_bitmap(path, h);
  EXPECT_FALSE(bit_set(bitmap, 2047));
  EXPECT_TRUE(bit_set(bitmap, 4095));
  EXPECT_EQ(used_blocks(bitmap, 4096), 4096u - be32(h, 48));
}

// xorriso, for one, sizes the allocation file to the bits in use (2 bytes for 12 blocks).
TEST_F(HfsResizeTest, AGrowExtendsALogicalSizeShorterThanTheGrownBitmap) {
  SyntheticHfsOptions o;
  o.totalBlocks = 2048;
  o.allocationFileBlocks = 2;
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string bytes = v.image();
  put_be64(bytes, 1024 + 112, 256);  // 2,048 bits
  std::string path = dir_.file("short.img");
  write_file(path, bytes + std::string(8 * MiB, '\0'));
  ASSERT_EQ(resize_image(path, file_size(path)), 0);
  std::string h = header_at(path, 1024);
  const uint64_t T = be32(h, 44);
  EXPECT_GE(be64(h, 112) * 8, T);
  EXPECT_EQ(be64(h, 112), 2u * 4096);
}

// With 512-byte blocks the alternate region is two blocks, whose bits can lie in two bytes:
// blocks 4103 and 4104 here. Both bytes must reach the disk.
TEST_F(HfsResizeTest, AlternateRegionBitsInTwoBitmapBytesAreAllWrittenBack) {
  SyntheticHfsOptions o;
  o.blockSize = 512;
  o.totalBlocks = 4105;
  o.allocationFileBlocks = 2;
  std::string path = image(o, 6000 * 512);
  {
    std::string bitmap = read_bitmap(path, header_at(path, 1024));
    ASSERT_TRUE(bit_set(bitmap, 4103));
    ASSERT_TRUE(bit_set(bitmap, 4104));
  }
  ASSERT_EQ(resize_image(path, 6000 * 512), 0);
  std::string h = header_at(path, 1024);
  std::string bitmap = read_bitmap(path, h);
  EXPECT_FALSE(bit_set(bitmap, 4103));
  EXPECT_FALSE(bit_set(bitmap, 4104));
  EXPECT_TRUE(bit_set(bitmap, 5998));
  EXPECT_TRUE(bit_set(bitmap, 5999));
  EXPECT_EQ(used_blocks(bitmap, 6000), 6000u - be32(h, 48));
  // The kernel looks for the alternate header 1024 bytes before the device's end.
  EXPECT_EQ(header_at(path, 6000 * 512 - 1024), h);
}

TEST_F(HfsResizeTest, ShrinksAndLeavesAHeaderCopyBeforeTheNewEnd) {
  SyntheticHfsOptions o;
  o.totalBlocks = 4096;
  std::string path = image(o);
  const uint32_t freeBefore = be32(header_at(path, 1024), 48);
  ASSERT_EQ(resize_image(path, 1024 * 4096), 0);
  std::string h = header_at(path, 1024);
  EXPECT_EQ(be32(h, 44), 1024u);
  EXPECT_EQ(be32(h, 48), freeBefore - 3072u);
  EXPECT_EQ(header_at(path, 1024 * 4096 - 1024), h);
  EXPECT_LE(be32(h, 52), 1024u);  // next allocation inside the volume
  std::string bitmap = read_bitmap(path, h);
  EXPECT_TRUE(bit_set(bitmap, 1023));
  EXPECT_FALSE(bit_set(bitmap, 4095));
  EXPECT_EQ(used_blocks(bitmap, 1024), 1024u - be32(h, 48));
}

TEST_F(HfsResizeTest, AShrinkIsRefusedWhenUsedBlocksLieBeyondTheNewEnd) {
  SyntheticHfsOptions o;
  o.totalBlocks = 4096;
  SyntheticHfs volume = make_synthetic_hfs(o);
  std::string bytes = volume.image();
  // Mark block 3000 used in the bitmap (first allocation block after the reserved one).
  bytes[4096 + 3000 / 8] = static_cast<char>(bytes[4096 + 3000 / 8] | (0x80 >> (3000 % 8)));
  put_be32(bytes, 1024 + 48, be32(bytes, 1024 + 48) - 1);
  std::string path = dir_.file("used.img");
  write_file(path, bytes);
  std::string before = file_digest(path);
  EXPECT_EQ(resize_image(path, 2048 * 4096), EFBIG);
  EXPECT_EQ(file_digest(path), before);
}

// Refusals leave the device exactly as it was.
TEST_F(HfsResizeTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    SyntheticHfsOptions options;
    uint64_t fileSize;
    uint64_t newSize;
    int expected;
  };
  SyntheticHfsOptions small;
  small.totalBlocks = 2048;
  SyntheticHfsOptions eightExtents = small;
  eightExtents.allocationFileBlocks = 8;
  eightExtents.allocationExtents = 8;
  SyntheticHfsOptions tight;  // the bitmap fills its only block exactly
  tight.blockSize = 512;
  tight.totalBlocks = 4096;
  const Case cases[] = {
      {"same size", small, 0, 2048 * 4096, EFBIG},
      {"smaller than the used blocks", small, 0, 4 * 4096, EFBIG},
      {"a ninth allocation-file extent needed", eightExtents, 2 * GiB, 2 * GiB, ENOENT},
      {"not whole device blocks", small, 16 * MiB, 16 * MiB - 100, EINVAL},
      {"larger than the device", small, 16 * MiB, 32 * MiB, ERANGE},
      {"new allocation-file blocks would cover the alternate region", tight, 4098 * 512,
       4098 * 512, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = image(c.options, c.fileSize);
    std::string before = file_digest(path);
    EXPECT_EQ(resize_image(path, c.newSize), c.expected);
    EXPECT_EQ(file_digest(path), before);
  }
}

TEST_F(HfsResizeTest, AGrowJustLargeEnoughForTheNewAllocationFileBlocksSucceeds) {
  SyntheticHfsOptions o;
  o.blockSize = 512;
  o.totalBlocks = 4096;
  std::string path = image(o, 4099 * 512);
  ASSERT_EQ(resize_image(path, 4099 * 512), 0);
  std::string h = header_at(path, 1024);
  EXPECT_EQ(be32(h, 124), 2u);
  EXPECT_EQ(be32(h, 136), 4096u);
  EXPECT_EQ(be32(h, 140), 1u);
  std::string bitmap = read_bitmap(path, h);
  EXPECT_TRUE(bit_set(bitmap, 4096));
  EXPECT_TRUE(bit_set(bitmap, 4097));
  EXPECT_TRUE(bit_set(bitmap, 4098));
  EXPECT_FALSE(bit_set(bitmap, 4094));
  EXPECT_EQ(used_blocks(bitmap, 4099), 4099u - be32(h, 48));
}

TEST_F(HfsResizeTest, TheAllocationFileGrowsByAtMost512SpareBlocks) {
  SyntheticHfsOptions o;
  o.blockSize = 512;
  o.totalBlocks = 4096;
  // 40,960,000 blocks need a bitmap of 10,000 blocks.
  std::string path = image(o, 40960000ull * 512);
  ASSERT_EQ(resize_image(path, 40960000ull * 512), 0);
  std::string h = header_at(path, 1024);
  EXPECT_EQ(be32(h, 124), 10000u + 512u);
}

// Journaled volumes of 10 GiB and more keep their allocation file in the metadata zone at the
// start of the volume: the blocks added at the old end move there.
TEST_F(HfsResizeTest, AGrowOfAJournaledVolumePastTenGibGathersTheAllocationFile) {
  SyntheticHfsOptions o;
  o.totalBlocks = 262144;
  o.journaled = true;
  std::string path = image(o, 12 * GiB);
  ASSERT_EQ(resize_image(path, 12 * GiB), 0);
  std::string h = header_at(path, 1024);
  const uint64_t T = 12 * GiB / 4096;
  EXPECT_EQ(be32(h, 44), T);
  const uint32_t fileBlocks = be32(h, 124);
  EXPECT_EQ(fileBlocks, 96u + 9u);
  uint32_t inExtents = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t start = be32(h, 128 + 8 * i), count = be32(h, 132 + 8 * i);
    inExtents += count;
    if (count) {
      EXPECT_LT(start, 262144u) << "extent " << i << " left beyond the metadata zone";
    }
  }
  EXPECT_EQ(inExtents, fileBlocks);
  std::string bitmap = read_bitmap(path, h);
  ASSERT_EQ(bitmap.size(), uint64_t{fileBlocks} * 4096);
  EXPECT_FALSE(bit_set(bitmap, 262144));  // the old end is free again
  EXPECT_TRUE(bit_set(bitmap, T - 1));
  EXPECT_EQ(used_blocks(bitmap, T), T - be32(h, 48));
  for (int i = 0; i < 8; ++i) {
    uint32_t start = be32(h, 128 + 8 * i), count = be32(h, 132 + 8 * i);
    for (uint32_t k = start; k < start + count; ++k) ASSERT_TRUE(bit_set(bitmap, k)) << k;
  }
}

TEST_F(HfsResizeTest, SmallOrUnjournaledVolumesNeverMoveTheirAllocationFile) {
  for (bool journaled : {false, true}) {
    SCOPED_TRACE(journaled);
    SyntheticHfsOptions o;
    o.totalBlocks = 262144;
    o.journaled = journaled;
    const uint64_t size = journaled ? 8 * GiB : 12 * GiB;
    std::string path = image(o, size);
    ASSERT_EQ(resize_image(path, size), 0);
    std::string h = header_at(path, 1024);
    EXPECT_EQ(be32(h, 136), 262144u);  // the added blocks stay at the old end
  }
}

TEST(HfsBitmap, SetRunRefusesBlocksBeyondTheBitmap) {
  uint8_t bytes[2] = {0, 0};
  HFSBitmap bitmap{2, bytes};
  EXPECT_TRUE(hfs_bitmapSetRun(&bitmap, 6, 4, true));
  EXPECT_EQ(bytes[0], 0x03);
  EXPECT_EQ(bytes[1], 0xC0);
  EXPECT_FALSE(hfs_bitmapSetRun(&bitmap, 15, 2, true));
  EXPECT_FALSE(hfs_bitmapSetRun(&bitmap, 0xFFFFFFFF, 2, true));
  EXPECT_EQ(bytes[1], 0xC0);
  EXPECT_TRUE(hfs_bitmapSetRun(&bitmap, 7, 2, false));
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[1], 0x40);
}

}  // namespace
}  // namespace qmtest
