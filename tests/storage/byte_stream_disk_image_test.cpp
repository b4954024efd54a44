// The disk-image stream over a disk image held in memory that counts its sector reads.
#include "storage/byte_stream_disk_image.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// Stands in for a parsed disk image. It serves one sector per call and refuses other lengths, so
// the stream over it has to split its reads into sectors.
class MemoryDiskImage final : public KV::DiskImage {
 public:
  explicit MemoryDiskImage(std::string bytes) : bytes_(std::move(bytes)) {}

  uint32_t sectorSize() override { return 512; }
  uint64_t numSectors() override { return bytes_.size() / 512; }
  uint64_t imageSize() override { return bytes_.size(); }
  bool readSector(uint64_t sector, void* buffer, uint64_t length) override {
    // Noted before the checks, so a read that is refused or fails counts too.
    reads.push_back(sector);
    if (sector == failingSector || length != 512 || sector >= numSectors()) return false;
    std::memcpy(buffer, bytes_.data() + sector * 512, 512);
    return true;
  }

  std::vector<uint64_t> reads;
  // No image here has a sector with this number, so nothing fails until a test sets it.
  uint64_t failingSector = UINT64_MAX;

 private:
  std::string bytes_;
};

// Holds the expected bytes next to an open stream over them. The image takes its own copy, so the
// bytes must be filled before it is made.
struct Fixture {
  explicit Fixture(size_t sectors) {
    std::mt19937 rng(5);
    bytes.resize(sectors * 512);
    for (char& c : bytes) c = static_cast<char>(rng());
    image = std::make_shared<MemoryDiskImage>(bytes);
    stream = std::make_shared<KV::ByteStreamDiskImage>(image);
    EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
  }
  std::string bytes;
  std::shared_ptr<MemoryDiskImage> image;
  std::shared_ptr<KV::ByteStreamDiskImage> stream;
};

TEST(ByteStreamDiskImage, TakesItsGeometryFromTheImage) {
  Fixture f(8);
  EXPECT_EQ(f.stream->sectorSize, 512u);
  EXPECT_EQ(f.stream->length, 8u * 512);
  EXPECT_EQ(f.stream->blockSize, 512u);
  EXPECT_EQ(f.stream->alignment, 512u);
}

// Bytes 10 to 109 all lie in sector 0, so a single sector read has to be enough.
TEST(ByteStreamDiskImage, UnalignedReadTakesTheSectorOnce) {
  Fixture f(8);
  char buffer[100];
  ASSERT_TRUE(f.stream->seek(10));
  EXPECT_EQ(f.stream->read(buffer, sizeof buffer), 100);
  EXPECT_EQ(std::string(buffer, 100), f.bytes.substr(10, 100));
  EXPECT_EQ(f.image->reads, std::vector<uint64_t>{0});
}

// From sector 6 of 8 only 1024 of the 4096 bytes asked for exist. The list of reads shows that
// sector 8 is never tried.
TEST(ByteStreamDiskImage, AlignedReadStopsAtTheDisksEnd) {
  Fixture f(8);
  std::string buffer(4096, '\0');
  ASSERT_TRUE(f.stream->seek(6 * 512));
  EXPECT_EQ(f.stream->read(buffer.data(), buffer.size()), 1024);
  EXPECT_EQ(buffer.substr(0, 1024), f.bytes.substr(6 * 512));
  EXPECT_EQ(f.image->reads, (std::vector<uint64_t>{6, 7}));
  // At the end: nothing, not a failure.
  EXPECT_EQ(f.stream->read(buffer.data(), 512), 0);
  ASSERT_TRUE(f.stream->seek(8 * 512));
  EXPECT_EQ(f.stream->read(buffer.data(), 512), 0);
  EXPECT_EQ(f.stream->read(buffer.data(), 10), 0);
}

// Calls the primitives directly, past the checks of the public seek and read. The end at 4096 is a
// valid seek and logs nothing; 4608 is sector 9 and is refused.
TEST(ByteStreamDiskImage, SeekAndReadPositionsAreChecked) {
  Fixture f(8);
  qmtest::LogCapture log(6);
  EXPECT_FALSE(f.stream->_seek(100));
  EXPECT_TRUE(f.stream->_seek(8 * 512));
  EXPECT_FALSE(f.stream->_seek(9 * 512));
  char buffer[1024];
  // Set by hand, since _seek would not accept this position.
  f.stream->position = 100;
  EXPECT_EQ(f.stream->_read(buffer, 512), -1);
  f.stream->position = 512;
  EXPECT_EQ(f.stream->_read(buffer, 100), -1);
  // A read of nothing succeeds without a log line and without touching the image.
  EXPECT_EQ(f.stream->_read(buffer, 0), 0);
  EXPECT_TRUE(f.image->reads.empty());
  EXPECT_EQ(log.text(),
            "[2] dmgValidatePosition: Position is not sector aligned 100\n"
            "[6] _seek: Invalid seek position 100\n"
            "[2] dmgValidatePosition: Out of range sector 9 for position 4608\n"
            "[6] _seek: Invalid seek position 4608\n"
            "[2] dmgValidatePosition: Position is not sector aligned 100\n"
            "[6] _read: Invalid read position 100\n"
            "[6] _read: Invalid read length 100\n");
}

TEST(ByteStreamDiskImage, FailingSectorFailsTheRead) {
  Fixture f(8);
  f.image->failingSector = 3;
  std::string buffer(4096, '\0');
  // The aligned read covers all eight sectors and reports -1 for the whole, with no count for the
  // sectors before the bad one.
  EXPECT_EQ(f.stream->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(f.stream->seek(1000));  // unaligned: sector 1 whole, then sector 3 fails
  // The block path reports what it delivered before the failure: 24 bytes of sector 1, from 1000
  // to 1023, and the 512 of sector 2.
  EXPECT_EQ(f.stream->read(buffer.data(), 1200), 536);
}

// The answer is 1 inside the disk, 2 exactly at its end and 0 for a position that is refused. A
// sector size of 0 must be refused too, not divided by.
TEST(ByteStreamDiskImage, ValidatePositionAnswers) {
  Fixture f(8);
  qmtest::LogCapture log(0);
  // Starts at a value that no case expects, so the first check shows that sector 0 was really
  // stored.
  uint64_t sector = 99;
  EXPECT_EQ(KV::dmgValidatePosition(512, *f.image, 0, &sector), 1);
  EXPECT_EQ(sector, 0u);
  EXPECT_EQ(KV::dmgValidatePosition(512, *f.image, 7 * 512, &sector), 1);
  EXPECT_EQ(sector, 7u);
  EXPECT_EQ(KV::dmgValidatePosition(512, *f.image, 8 * 512, &sector), 2);
  EXPECT_EQ(sector, 8u);
  EXPECT_EQ(KV::dmgValidatePosition(512, *f.image, 9 * 512, &sector), 0);
  EXPECT_EQ(KV::dmgValidatePosition(512, *f.image, 513, &sector), 0);
  EXPECT_EQ(KV::dmgValidatePosition(0, *f.image, 0, &sector), 0);
}

}  // namespace
