// Opening volumes and writing their headers, on image files (given a disk's geometry: see
// OpenVolume).
#include <cstring>

#include <gtest/gtest.h>

#include "foundation/u8string.h"
#include "storage/hfs_volume.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Opens HFS+ volumes in image files, has the editor write headers, identifiers and sizes, and then
// reads the files again by path to see which bytes changed. The images come from write_synthetic,
// from wrapped_volume or from bytes laid out in the test. OpenVolume holds the handle in most
// tests; the two wrapper tests call hfs_open themselves because they also want the wrapper's
// record. Whether a write is allowed depends on the geometry of the handle: one opened as_opened
// on an image file refuses with ENODEV, so the writing tests use OpenVolume's default.
class HfsVolumeTest : public ::testing::Test {
 protected:
  std::string image(const SyntheticHfsOptions& options, uint64_t fileSize = 0) {
    return write_synthetic(dir_, options, fileSize);
  }
  TempDir dir_;
};

TEST_F(HfsVolumeTest, OpensVolumesOfEveryBlockSizeOnImageFiles) {
  for (uint32_t B : {512u, 1024u, 2048u, 4096u, 65536u}) {
    SCOPED_TRACE(B);
    SyntheticHfsOptions o;
    o.blockSize = B;
    // With 64 blocks of 65536 bytes the volume is 4 MiB; 2048 of them would make it 128 MiB.
    o.totalBlocks = B == 65536 ? 64 : 2048;
    // The file is 4096 bytes longer than the volume, so a device length derived from the block
    // count would be caught below.
    std::string path = image(o, uint64_t{o.totalBlocks} * B + 4096);
    OpenVolume v(path, O_RDWR, OpenVolume::Geometry::as_opened);
    ASSERT_EQ(v.result(), 0);
    EXPECT_EQ(v->allocationBlockSize, B);
    EXPECT_EQ(v->totalBlocks, o.totalBlocks);
    EXPECT_EQ(v->embeddedOffset, 0u);
    EXPECT_EQ(v->deviceBlockSize, 0u);  // an image file is no disk: it is never written
    EXPECT_EQ(v->deviceBytes, uint64_t{o.totalBlocks} * B + 4096);  // its length, though sparse
    // 0x482B is the HFS+ signature "H+". Reading it big-endian shows that the handle keeps the
    // header in its on-disk byte order.
    EXPECT_EQ(be16(std::string(reinterpret_cast<char*>(v->header), 512), 0), 0x482B);
  }
}

TEST_F(HfsVolumeTest, RefusesWhatIsNoHfsPlusVolume) {
  std::string path = dir_.file("plain.img");
  write_file(path, std::string(1 << 20, 'x'));
  OpenVolume plain(path);
  EXPECT_EQ(plain.result(), EINVAL);
  EXPECT_EQ(plain.get(), nullptr);

  write_file(path, std::string(1500, '\0'));  // shorter than the first read
  // 1500 bytes reach past byte 1024, where a volume header starts, but not to 1536, where it would
  // end.
  OpenVolume tiny(path);
  EXPECT_EQ(tiny.result(), EINVAL);
  EXPECT_EQ(tiny.get(), nullptr);
}

TEST_F(HfsVolumeTest, FindsTheVolumeInsideAnHfsWrapperButDoesNotEditIt) {
  std::string path = dir_.file("wrapped.img");
  write_file(path, wrapped_volume(true));
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  uint8_t record[162];
  HFSVolume* volume = nullptr;
  ASSERT_EQ(hfs_open(fd, &volume, record), 0);
  ASSERT_NE(volume, nullptr);
  // Without a disk's geometry the writes below could be refused with ENODEV, as in
  // AnImageFileIsNeverWritten, and would say nothing about the wrapper.
  edit_image_file_as_disk(volume);
  // The wrapper's allocation blocks start at sector 24, and the embedded volume begins 10 blocks
  // of 4096 bytes after that: 12288 + 40960 = 53248.
  EXPECT_EQ(volume->embeddedOffset, 10u * 4096 + 24 * 512);
  // 0x42 0x44 is "BD", the signature of a plain HFS volume, so the record is the wrapper's and not
  // the embedded header.
  EXPECT_EQ(record[0], 0x42);
  EXPECT_EQ(record[1], 0x44);
  std::string before = file_digest(path);
  EXPECT_EQ(hfs_writeVolumeHeader(volume, -1), ENOTSUP);
  EXPECT_EQ(hfs_resize(volume, volume->deviceBytes - 4096), ENOTSUP);
  EXPECT_EQ(file_digest(path), before);
  hfs_close(volume);
  close(fd);
}

TEST_F(HfsVolumeTest, AnHfsVolumeWithoutEmbeddedVolumeGivesNoHandle) {
  std::string path = dir_.file("hfs.img");
  write_file(path, wrapped_volume(false));
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  uint8_t record[162];
  // A non-null start value shows that hfs_open itself sets the pointer to null.
  HFSVolume* volume = reinterpret_cast<HFSVolume*>(1);
  EXPECT_EQ(hfs_open(fd, &volume, record), 0);  // the caller asked for the wrapper record
  EXPECT_EQ(volume, nullptr);
  EXPECT_EQ(record[0], 0x42);
  // With no place to put the record there is nothing to hand back, so the same file is now an
  // error.
  EXPECT_EQ(hfs_open(fd, &volume, nullptr), EINVAL);
  EXPECT_EQ(volume, nullptr);
  close(fd);
}

// Where the two header copies land, and what around them is zeroed, per block size.
TEST_F(HfsVolumeTest, HeaderWritesCoverTheirAllocationBlockRegions) {
  struct Case {
    uint32_t blockSize;
    uint64_t primaryStart, primaryLength;  // the bytes the primary write covers
    uint64_t alternateLength;              // the bytes at the device's end the alternate covers
  };
  // The primary write covers the allocation block that holds byte 1024. For blocks of 1024 bytes
  // that is 1024 to 2047; for 2048 and 4096 it is block 0, boot area included. At the end,
  // 512-byte blocks need two blocks to reach back to the header at size - 1024, while a larger
  // block holds it alone.
  for (Case c : {Case{512, 1024, 512, 1024}, Case{1024, 1024, 1024, 1024},
                 Case{2048, 0, 2048, 2048}, Case{4096, 0, 4096, 4096}}) {
    SCOPED_TRACE(c.blockSize);
    SyntheticHfsOptions o;
    o.blockSize = c.blockSize;
    // The device is 8192 bytes longer than the volume, so an alternate header placed at the
    // volume's end instead of the device's would show.
    const uint64_t size = uint64_t{o.totalBlocks} * c.blockSize + 8192;
    std::string header = make_synthetic_hfs(o).image().substr(1024, 512);
    // A device full of marker bytes around a header: every byte written shows.
    std::string path = dir_.file("marked.img");
    std::string marked(size, '\xAA');
    marked.replace(1024, 512, header);
    write_file(path, marked);

    OpenVolume v(path);
    ASSERT_EQ(v.result(), 0);
    ASSERT_EQ(hfs_writeVolumeHeader(v.get(), -1), 0);
    std::string after = read_file(path);
    std::string written(reinterpret_cast<char*>(v->header), 512);
    EXPECT_EQ(written.substr(8, 4), "Qmtk");
    // The write count at offset 68 goes up by one with a header write.
    EXPECT_EQ(be32(written, 68), be32(header, 68) + 1);

    const uint64_t alternateStart = size - c.alternateLength;
    for (uint64_t i = 0; i < size; ++i) {
      const bool primary = i >= c.primaryStart && i < c.primaryStart + c.primaryLength;
      const bool alternate = i >= alternateStart;
      char expected = '\xAA';
      // The two header copies are tested before the zeroed regions because they lie inside them.
      // With 2048-byte blocks, for example, bytes 0 to 1023 and 1536 to 2047 must be zero and the
      // 512 between them the header.
      if (i >= 1024 && i < 1536) expected = written[i - 1024];
      else if (i >= size - 1024 && i < size - 512) expected = written[i - (size - 1024)];
      else if (primary || alternate) expected = '\0';
      if (after[i] != expected) {
        ADD_FAILURE() << "byte " << i << " of " << size;
        // One wrong byte is enough; a misplaced write would otherwise report thousands.
        break;
      }
    }
  }
}

TEST_F(HfsVolumeTest, ExtraEndPutsAFurtherHeaderCopyBeforeIt) {
  std::string path = image({}, 16 << 20);
  OpenVolume v(path);
  ASSERT_EQ(v.result(), 0);
  // The second argument is the end before which the further copy goes; the other tests pass -1 for
  // none.
  ASSERT_EQ(hfs_writeVolumeHeader(v.get(), 4 << 20), 0);
  std::string header(reinterpret_cast<char*>(v->header), 512);
  EXPECT_EQ(read_range(path, (4 << 20) - 1024, 512), header);
  EXPECT_EQ(read_range(path, (16 << 20) - 1024, 512), header);
  EXPECT_EQ(read_range(path, 1024, 512), header);
}

TEST_F(HfsVolumeTest, CleanOpenDirClearsTheFolderWordAndCountsEachWrite) {
  std::string path = image({});
  OpenVolume v(path);
  ASSERT_EQ(v.result(), 0);
  const uint32_t count = be32(read_range(path, 1024, 512), 68);
  ASSERT_EQ(hfs_cleanOpenDir(v.get()), 0);
  // The second call finds the word already zero and must still write, which the count + 2 below
  // checks.
  ASSERT_EQ(hfs_cleanOpenDir(v.get()), 0);
  std::string header = read_range(path, 1024, 512);
  EXPECT_EQ(be32(header, 88), 0u);
  EXPECT_EQ(be32(header, 68), count + 2);
  EXPECT_EQ(read_range(path, file_size(path) - 1024, 512), header);
}

TEST_F(HfsVolumeTest, NewVolumeIdIsNonZeroDifferentAndWrittenToBothCopies) {
  std::string path = image({});
  OpenVolume v(path);
  ASSERT_EQ(v.result(), 0);
  std::string before = read_range(path, 1024 + 104, 8);
  ASSERT_EQ(hfs_newVolumeID(v.get()), 0);
  std::string first = read_range(path, 1024 + 104, 8);
  ASSERT_EQ(hfs_newVolumeID(v.get()), 0);
  std::string second = read_range(path, 1024 + 104, 8);
  EXPECT_NE(first, before);
  EXPECT_NE(second, first);
  // The identifier is two 32-bit Finder words at offset 104, and neither half may be zero.
  EXPECT_NE(be32(second, 0), 0u);
  EXPECT_NE(be32(second, 4), 0u);
  EXPECT_EQ(read_range(path, file_size(path) - 1024 + 104, 8), second);
}

// A volume in an image file is read, but nothing of the editor writes it: the header writes and
// the resize answer ENODEV, and the rename, which writes the catalog first, fails.
TEST_F(HfsVolumeTest, AnImageFileIsNeverWritten) {
  std::string path = image({});
  // The descriptor is opened for writing, so the refusals come from the handle's geometry and not
  // from the file's access mode.
  OpenVolume v(path, O_RDWR, OpenVolume::Geometry::as_opened);
  ASSERT_EQ(v.result(), 0);
  std::string before = file_digest(path);
  EXPECT_EQ(hfs_writeVolumeHeader(v.get(), -1), ENODEV);
  EXPECT_EQ(hfs_newVolumeID(v.get()), ENODEV);
  EXPECT_EQ(hfs_cleanOpenDir(v.get()), ENODEV);
  // Even a resize to the present length is refused.
  EXPECT_EQ(hfs_resize(v.get(), v->deviceBytes), ENODEV);
  HFSCatalog* catalog = nullptr;
  ASSERT_EQ(hfs_catalogOpen(v.get(), &catalog), 0);
  EXPECT_FALSE(hfs_volumeNameOverwrite(catalog, korvane::u8string("Ondavia")));
  hfs_catalogClose(catalog);
  EXPECT_EQ(file_digest(path), before);
}

}  // namespace
}  // namespace qmtest
