// The real images of tests/fixtures/udif, made by the platform's own imaging tool, read sector by
// sector and as a stream, against 7zz and dmg2img.
#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "storage/byte_stream_disk_image.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string fixture(const std::string& name) { return qmtest::fixture_dir() + "/udif/" + name; }

std::shared_ptr<KV::ByteStream> openFile(const std::string& path) {
  auto stream = std::make_shared<KV::ByteStreamFile>(korvane::u8string(path));
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead)) << path;
  return stream;
}

std::string sevenZipDisk(const std::string& image) {
  qmtest::CommandResult r = qmtest::run({"7zz", "e", "-so", "-tdmg", image});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string dmg2imgDisk(const std::string& image) {
  qmtest::TempDir dir;
  qmtest::CommandResult r = qmtest::run({"dmg2img", "-s", "-i", image, "-o", dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  return qmtest::read_file(dir.file("out"));
}

class UdifFixture : public testing::TestWithParam<const char*> {};

TEST_P(UdifFixture, EverySectorMatchesBothOracles) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("dmg2img");
  const std::string path = fixture(GetParam());
  const std::string disk = sevenZipDisk(path);
  ASSERT_TRUE(disk == dmg2imgDisk(path)) << "the oracles disagree";

  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(path));
  EXPECT_EQ(image->sectorSize(), 512u);
  ASSERT_EQ(image->numSectors() * 512, disk.size());
  char sector[512];
  for (uint64_t s = 0; s < image->numSectors(); ++s) {
    ASSERT_TRUE(image->readSector(s, sector, sizeof sector)) << s;
    ASSERT_EQ(std::string(sector, sizeof sector), disk.substr(s * 512, 512)) << "sector " << s;
  }
  EXPECT_FALSE(image->readSector(image->numSectors(), sector, sizeof sector));
}

TEST_P(UdifFixture, StreamReadsOfAnySizeAndOffsetMatch7zz) {
  QM_REQUIRE_PROGRAM("7zz");
  const std::string path = fixture(GetParam());
  const std::string disk = sevenZipDisk(path);
  auto stream = std::make_shared<KV::ByteStreamDiskImage>(std::make_shared<KV::DiskImageUDIF>(openFile(path)));
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  ASSERT_EQ(stream->length, disk.size());

  // The whole disk in reads of changing, mostly odd sizes, one after the other.
  const uint64_t sizes[] = {1, 511, 513, 4097, 100000, 512, 3, 2 << 20, 65535};
  std::string all;
  std::string buffer;
  for (size_t i = 0;; ++i) {
    buffer.resize(sizes[i % std::size(sizes)]);
    const int64_t n = stream->read(buffer.data(), buffer.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    all.append(buffer, 0, static_cast<size_t>(n));
  }
  EXPECT_TRUE(all == disk);
  EXPECT_EQ(stream->position, disk.size());

  // Reads at random offsets.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    const uint64_t at = rng() % disk.size();
    const uint64_t count = 1 + rng() % 20000;
    buffer.resize(count);
    ASSERT_TRUE(stream->seek(at));
    const int64_t n = stream->read(buffer.data(), count);
    const std::string want = disk.substr(at, count);
    ASSERT_EQ(n, static_cast<int64_t>(want.size())) << at << "+" << count;
    buffer.resize(want.size());
    ASSERT_TRUE(buffer == want) << at << "+" << count;
  }
}

INSTANTIATE_TEST_SUITE_P(Readable, UdifFixture,
                         testing::Values("compression-zlib.dmg", "compression-bz2.dmg", "compression-raw.dmg", "gpt.dmg",
                                         "encrypted.dmg", "zlib-compressed.dmg", "raw.dmg"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(UdifFixtureRefused, AdcAndLzfseImagesAreInvalidWithTheirMessage) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"compression-adc.dmg", "[2] UDIF: ADC compression images not supported\n"},
      {"compression-lzfse.dmg", "[2] UDIF: LZFSE compression images not supported\n"},
  };
  for (const Case& c : cases) {
    qmtest::LogCapture log;
    try {
      KV::DiskImageUDIF image(openFile(fixture(c.file)));
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid disk image");
    }
    EXPECT_EQ(log.text(), c.message) << c.file;
  }
}

}  // namespace
