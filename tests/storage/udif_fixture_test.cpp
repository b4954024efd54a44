// The real images of tests/fixtures/udif, made by the platform's own imaging tool, read sector by
// sector and as a stream, against 7zz and dmg2img.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_disk_image.h"
#include "storage/disk_image_udif.h"
#include "tests/storage/udif_read_checks.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_oracles.h"

namespace {

using qmtest::openFile;
using qmtest::sevenZipDisk;

// Decodes the fixture images with KV::DiskImageUDIF and holds the result against outside evidence:
// the bytes other programs decode from the same file, or the checksums stored in the image. The
// suite's parameter is a bare file name, which this helper turns into a path; each test then opens
// its own image, so no decoded chunk or checksum state passes from one test to the next. Images
// with unsupported compression stand apart in a plain test, because there the constructor itself
// must throw.
std::string fixture(const std::string& name) { return qmtest::fixture_dir() + "/udif/" + name; }

class UdifFixture : public testing::TestWithParam<const char*> {};

TEST_P(UdifFixture, EverySectorMatchesBothOracles) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("dmg2img");
  const std::string path = fixture(GetParam());
  const std::string disk = sevenZipDisk(path);
  qmtest::TempDir scratch;
  const qmtest::OracleResult other = qmtest::dmg2img_disk(path, scratch.path());
  ASSERT_TRUE(other.ok) << other.messages;
  // The oracles are compared with each other before the reader is tried, so a wrong decode by one
  // of them is not blamed on the reader.
  ASSERT_TRUE(disk == other.bytes) << "the oracles disagree";

  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(path));
  EXPECT_EQ(image->sectorSize(), 512u);
  qmtest::expectEverySector(*image, disk);
}

TEST_P(UdifFixture, StreamReadsOfAnySizeAndOffsetMatch7zz) {
  QM_REQUIRE_PROGRAM("7zz");
  const std::string path = fixture(GetParam());
  auto stream = std::make_shared<KV::ByteStreamDiskImage>(std::make_shared<KV::DiskImageUDIF>(openFile(path)));
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  qmtest::expectStreamReads(*stream, sevenZipDisk(path));
}

// Read as the clone step reads a partition: runs of 2 MiB from the first sector to the last.
TEST_P(UdifFixture, EveryChecksumOfTheMakerMatchesWhenTheDiskIsReadInFull) {
  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(fixture(GetParam())));
  EXPECT_EQ(image->checkMasterChecksum().outcome, KV::UDIFCheckOutcome::matched);
  const uint64_t sectors = image->numSectors();
  // Must come before the reads: the table checksums are gathered from the sectors that readSectors
  // passes along, and are asked for only after the last one.
  image->checkTablesAlong(0, sectors);
  std::vector<char> buffer(2 << 20);
  for (uint64_t s = 0; s < sectors;) {
    const int64_t n = image->readSectors(s, buffer.size() / 512, buffer.data());
    ASSERT_GT(n, 0) << "at sector " << s;
    // Advances by what was read, which may be less than the 4096 sectors asked for; the assertion
    // above keeps a result of 0 from looping forever.
    s += static_cast<uint64_t>(n);
  }
  const std::vector<KV::UDIFCheck> results = image->tableChecks()->results();
  ASSERT_EQ(results.size(), image->tables().size());
  for (size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t].outcome, KV::UDIFCheckOutcome::matched) << "table " << t;
    EXPECT_EQ(results[t].actual, results[t].stored.value) << "table " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Readable, UdifFixture,
                         testing::Values("compression-zlib.dmg", "compression-bz2.dmg", "compression-raw.dmg", "gpt.dmg",
                                         "encrypted.dmg", "zlib-compressed.dmg", "raw.dmg"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // Test names may not hold dots or dashes, so "compression-zlib.dmg" is
                           // cut at its first dot and becomes "compression_zlib".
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
      // The exception text is the same for both formats; only the captured log tells them apart.
      EXPECT_STREQ(e.what(), "invalid disk image");
    }
    EXPECT_EQ(log.text(), c.message) << c.file;
  }
}

}  // namespace
