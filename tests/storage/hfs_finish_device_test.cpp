// The finishing chain on loop devices larger than the volumes copied onto them, checked with
// blkid and 7zz.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/storage/hfs_finish.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr uint64_t MiB = 1 << 20;

struct Source {
  const char* what;
  std::function<bool(const TempDir&, const std::string& out)> make;
  uint64_t deviceSize;
  unsigned sectorSize;
  const char* newName;
  std::string expectedLabel;  // the new name as stored: decomposed, cut or padded
};

const Source kSources[] = {
    {"fixture gpt.dmg",
     [](const TempDir&, const std::string& out) { return extract_fixture_volume("gpt.dmg", out); },
     64 * MiB, 512, "Ondavia", "Ondavia         "},
    {"fixture zlib-compressed.dmg on 4096-byte sectors",
     [](const TempDir&, const std::string& out) { return extract_fixture_volume("zlib-compressed.dmg", out); },
     48 * MiB, 4096, "Ondavia \u00c4rzte", "Ondavia A\u0308rzte      "},
    {"fixture raw.dmg",
     [](const TempDir&, const std::string& out) { return extract_fixture_volume("raw.dmg", out); },
     16 * MiB, 512, "Ondavia Rescue", "Ondavi"},
    {"xorriso volume on 4096-byte sectors",
     [](const TempDir& dir, const std::string& out) { return make_xorriso_volume(dir.path(), "XORRISO VOL", out); },
     8 * MiB, 4096, "Ondavia", "Ondavia    "},
    {"xorriso volume",
     [](const TempDir& dir, const std::string& out) { return make_xorriso_volume(dir.path(), "XORRISO VOL", out); },
     8 * MiB, 512, "Ondavia", "Ondavia    "},
};

class HfsFinishDeviceTest : public ::testing::TestWithParam<Source> {};

TEST_P(HfsFinishDeviceTest, FinishedVolumeKeepsItsTreeAndShowsNewSizeLabelAndIdentifier) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("dmg2img");
  QM_REQUIRE_PROGRAM("xorriso");
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("blkid");
  const Source& s = GetParam();
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  ASSERT_TRUE(s.make(dir, volume));
  const SevenZipListing before = sevenzip_list(volume);
  ASSERT_EQ(before.status, 0) << before.output;
  ASSERT_FALSE(before.tree.empty());
  auto probeBefore = blkid_probe(volume);
  ASSERT_EQ(probeBefore["TYPE"], "hfsplus");

  // The volume copied byte for byte to the start of a larger device.
  const std::string device_image = dir.file("device.img");
  make_sparse_file(device_image, s.deviceSize);
  {
    std::string bytes = read_file(volume);
    int fd = open(device_image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  LoopDevice loop(device_image, s.sectorSize);
  ASSERT_TRUE(loop.ok());

  const FinishResults r = finish_volume(loop.device(), s.newName);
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

  // The alternate header 1024 bytes before the device's end equals the primary.
  EXPECT_EQ(read_range(loop.device(), s.deviceSize - 1024, 512), read_range(loop.device(), 1024, 512));
}

INSTANTIATE_TEST_SUITE_P(Origins, HfsFinishDeviceTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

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
