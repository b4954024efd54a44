/*
 * Puts the same random image behind loop devices with 512- and 4096-byte sectors and reads each
 * through the raw-disk stream. Opening must take alignment and length from the device; then seeks
 * and reads at aligned and odd places are compared with the copy in memory.
 */
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "storage/byte_stream_raw_disk.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

// Unaligned reads of a device with 512- and 4096-byte sectors return the image file's bytes.
TEST(ByteStreamRawDiskDevice, UnalignedReadsOfLoopDevicesMatchTheImage) {
  QM_REQUIRE_ROOT();
  std::mt19937 rng(7);
  // 1 MiB is a whole number of sectors at both sizes, so the device is as long as the image.
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (unsigned sectorSize : {512u, 4096u}) {
    qmtest::TempDir dir;
    qmtest::write_file(dir.file("disk.img"), data);
    qmtest::LoopDevice loop(dir.file("disk.img"), sectorSize);
    ASSERT_TRUE(loop.ok());
    auto stream = std::make_shared<KV::ByteStreamRawDisk>(loop.name());
    ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
    EXPECT_EQ(stream->alignment, sectorSize);
    EXPECT_EQ(stream->length, data.size());
    for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4096}, uint64_t{100000}, uint64_t{data.size() - 10}}) {
      for (uint64_t count : {1u, 512u, 4096u, 10000u}) {
        std::string out(count, '\0');
        ASSERT_TRUE(stream->seek(at));
        const int64_t n = stream->read(out.data(), count);
        // substr clips at the end: at 1048566 a count of 512 must give 10 bytes.
        const std::string want = data.substr(at, count);
        ASSERT_EQ(n, static_cast<int64_t>(want.size())) << sectorSize << " " << at << "+" << count;
        out.resize(want.size());
        EXPECT_TRUE(out == want) << sectorSize << " " << at << "+" << count;
      }
    }
  }
}

}  // namespace
